/*
 * Sorts environment variables into those that can change an analysis and those that cannot, and
 * builds from the former both a child process's environment and a text that tells callers apart.
 * One name filter serves both the collecting of this process's variables and the merging of a
 * caller's. The key takes the caller's object whole, unfiltered. Apart from the constant name
 * lists, no state is kept between calls.
 */
#include "analyzer/analysisenvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>

#include <algorithm>

#ifdef Q_OS_WIN
// Windows ignores case in variable names, so "Path" must match "PATH"; elsewhere "path" is another
// variable.
static constexpr Qt::CaseSensitivity name_case = Qt::CaseInsensitive;
#else
static constexpr Qt::CaseSensitivity name_case = Qt::CaseSensitive;
#endif

namespace AnalysisEnvironment {

bool decides(const QString &name)
{
    static const QStringList names = {
        QStringLiteral("PATH"),
        QStringLiteral("HOME"),
        QStringLiteral("APPDATA"),
        QStringLiteral("LOCALAPPDATA"),
        QStringLiteral("USERPROFILE"),
        QStringLiteral("VIRTUAL_ENV"),
        QStringLiteral("XDG_CONFIG_HOME"),
        // The language of Pyright's messages, in the order it looks at them.
        QStringLiteral("VSCODE_NLS_CONFIG"),
        QStringLiteral("LC_ALL"),
        QStringLiteral("LC_MESSAGES"),
        QStringLiteral("LANG"),
        QStringLiteral("LANGUAGE"),
    };
    // PY_PYTHON needs its own entry: "PYTHON" matches PYTHONPATH but not a name that begins with
    // "PY_".
    static const QStringList prefixes = {
        QStringLiteral("PYTHON"),    QStringLiteral("CONDA_"), QStringLiteral("PYENV"),
        QStringLiteral("ASDF_"),     QStringLiteral("MISE_"),  QStringLiteral("RTX_"),
        QStringLiteral("PY_PYTHON"),
    };
    return names.contains(name, name_case) ||
           std::any_of(prefixes.cbegin(), prefixes.cend(), [&name](const QString &prefix) {
               return name.startsWith(prefix, name_case);
           });
}

QJsonObject of_this_process()
{
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    QJsonObject found;
    const QStringList names = own.keys();
    for (const QString &name : names) {
#ifdef Q_OS_WIN
        // Windows spells a variable's name as it likes ("Path"); the key looks for "PATH".
        if (decides(name))
            found.insert(name.toUpper(), own.value(name));
#else
        if (decides(name))
            found.insert(name, own.value(name));
#endif
    }
    return found;
}

QProcessEnvironment for_caller(const QJsonObject &caller)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QStringList own = environment.keys();
    // Clearing comes first, so a VIRTUAL_ENV set here but absent from the caller ends up unset
    // rather than inherited.
    for (const QString &name : own) {
        if (decides(name))
            environment.remove(name);
    }
    for (auto it = caller.constBegin(); it != caller.constEnd(); ++it) {
        if (decides(it.key()))
            environment.insert(it.key(), it.value().toString());
    }
    return environment;
}

QString key(const QJsonObject &caller)
{
    const QStringList search_path = caller.value(QLatin1String("PATH"))
                                        .toString()
                                        .split(QDir::listSeparator(), Qt::SkipEmptyParts);
    QString interpreter;
    // "python" is tried only when no "python3" is found; with neither, both interpreter lines of
    // the key stay empty.
    for (const QString &name : {QStringLiteral("python3"), QStringLiteral("python")}) {
        interpreter = QStandardPaths::findExecutable(name, search_path);
        if (!interpreter.isEmpty())
            break;
    }
    // Both paths count: two virtual environments may link to one file, and one link may later lead
    // to another.
    const QString target = QFileInfo(interpreter).canonicalFilePath();
    // QJsonObject keeps its keys sorted, so equal variables give equal text whatever order they
    // were inserted in.
    return interpreter + QLatin1Char('\n') + target + QLatin1Char('\n') +
           QString::fromUtf8(QJsonDocument(caller).toJson(QJsonDocument::Compact));
}

} // namespace AnalysisEnvironment
