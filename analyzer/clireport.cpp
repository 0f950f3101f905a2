/*
 * Builds the report in one pass over the items, followed by one sort. Each item's numeric severity
 * becomes a word, which goes into the diagnostic and decides which of the three counts rises. An
 * item that gets no word is dropped before it is counted, so the counts add up to the number of
 * diagnostics listed. The sorted list is then wrapped with version, time and summary.
 */
#include "analyzer/clireport.h"

#include <QDateTime>
#include <QDir>

#include <algorithm>
#include <utility>

// An empty result means "do not report": that is how 4, the protocol's hint level, and numbers
// outside the protocol's range are left out.
static QString severity_name(int severity)
{
    switch (severity) {
    case 1:
        return QStringLiteral("error");
    case 2:
        return QStringLiteral("warning");
    case 3:
        return QStringLiteral("information");
    default:
        return {};
    }
}

// The file's path as the command line names it: on Windows with backslashes and the drive letter
// in lower case, as Pyright has it from the file's URI.
static QString command_line_path(const QString &file)
{
    QString path = QDir::toNativeSeparators(file);
#ifdef Q_OS_WIN
    // Paths without a drive letter, such as network paths, keep their case; C:/a/b.py becomes
    // c:\a\b.py.
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':'))
        path[0] = path.at(0).toLower();
#endif
    return path;
}

namespace CliReport {

QJsonObject from_language_server(const QJsonArray &items, const QString &file,
                                 const QString &version, double seconds)
{
    QJsonArray diagnostics;
    int errors = 0, warnings = 0, informations = 0;
    for (const QJsonValue item : items) {
        // An item that gives no severity counts as an error.
        const QString severity = severity_name(item[QLatin1String("severity")].toInt(1));
        if (severity.isEmpty())
            continue;
        errors += severity == QLatin1String("error");
        warnings += severity == QLatin1String("warning");
        informations += severity == QLatin1String("information");
        QJsonObject diagnostic{
            {QStringLiteral("file"), command_line_path(file)},
            {QStringLiteral("severity"), severity},
            {QStringLiteral("message"), item[QLatin1String("message")]},
            {QStringLiteral("range"), item[QLatin1String("range")]},
        };
        // The protocol also allows a number here, or nothing; then the diagnostic has no "rule"
        // key at all.
        const QJsonValue rule = item[QLatin1String("code")];
        if (rule.isString())
            diagnostic.insert(QStringLiteral("rule"), rule);
        diagnostics.append(diagnostic);
    }
    // The command line lists a file's diagnostics by where they start; the language server
    // lists them by kind. Ties keep the server's order, as the command line does.
    QList<QJsonValue> sorted(diagnostics.begin(), diagnostics.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const QJsonValue &a, const QJsonValue &b) {
        const QJsonValue start_a = a[QLatin1String("range")][QLatin1String("start")];
        const QJsonValue start_b = b[QLatin1String("range")][QLatin1String("start")];
        // Pairs compare by line first, then by character: (3, 10) comes before (4, 0), and that
        // before (4, 7). A missing position reads as 0.
        const auto key = [](const QJsonValue &start) {
            return std::make_pair(start[QLatin1String("line")].toInt(),
                                  start[QLatin1String("character")].toInt());
        };
        return key(start_a) < key(start_b);
    });
    // Emptied before it is refilled, or every diagnostic would be listed twice.
    diagnostics = QJsonArray();
    for (const QJsonValue &diagnostic : sorted)
        diagnostics.append(diagnostic);

    return {
        {QStringLiteral("version"), version},
        {QStringLiteral("time"), QString::number(QDateTime::currentMSecsSinceEpoch())},
        {QStringLiteral("generalDiagnostics"), diagnostics},
        {QStringLiteral("summary"), QJsonObject{{QStringLiteral("filesAnalyzed"), 1},
                                                {QStringLiteral("errorCount"), errors},
                                                {QStringLiteral("warningCount"), warnings},
                                                {QStringLiteral("informationCount"), informations},
                                                {QStringLiteral("timeInSec"), seconds}}},
    };
}

} // namespace CliReport
