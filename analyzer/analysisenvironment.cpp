/*
 * Captures the variables that decide which Python and modules are found as a JSON object, then
 * turns such an object back into a full environment or into a text key. Capture and rebuild walk
 * the same list, so a name absent from the object means unset.
 */
#include "analyzer/analysisenvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>

static const QStringList variables = {
    QStringLiteral("PATH"),
    QStringLiteral("PYTHONPATH"),
    QStringLiteral("PYTHONHOME"),
    QStringLiteral("PYTHONUSERBASE"),
    QStringLiteral("PYTHONNOUSERSITE"),
    QStringLiteral("PYTHONPLATLIBDIR"),
    QStringLiteral("PYTHONSAFEPATH"),
    QStringLiteral("VIRTUAL_ENV"),
    QStringLiteral("CONDA_PREFIX"),
    QStringLiteral("HOME"),
    QStringLiteral("APPDATA"),
};

namespace AnalysisEnvironment {

QJsonObject of_this_process()
{
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    QJsonObject found;
    for (const QString &name : variables) {
        // A variable set to an empty string is still recorded, unlike an unset one.
        if (own.contains(name))
            found.insert(name, own.value(name));
    }
    return found;
}

QProcessEnvironment for_caller(const QJsonObject &caller)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : variables) {
        if (caller.contains(name))
            environment.insert(name, caller.value(name).toString());
        else
            environment.remove(name);
    }
    return environment;
}

QString key(const QJsonObject &caller)
{
    const QStringList search_path = caller.value(QLatin1String("PATH"))
                                        .toString()
                                        .split(QDir::listSeparator(), Qt::SkipEmptyParts);
    QString interpreter;
    for (const QString &name : {QStringLiteral("python3"), QStringLiteral("python")}) {
        // Given an empty list, findExecutable searches this process's own PATH instead.
        interpreter = QStandardPaths::findExecutable(name, search_path);
        if (!interpreter.isEmpty())
            break;
    }
    // Following symbolic links changes the key when python3 is pointed at another file.
    const QString target = QFileInfo(interpreter).canonicalFilePath();
    // QJsonObject keeps its names sorted, so equal variables give equal text whatever their
    // insertion order.
    return interpreter + QLatin1Char('\n') + target + QLatin1Char('\n') +
           QString::fromUtf8(QJsonDocument(caller).toJson(QJsonDocument::Compact));
}

} // namespace AnalysisEnvironment
