/*
 * Feeds hand-made diagnostics, shaped as the language server protocol sends them, to
 * CliReport::from_language_server() and reads the JSON report it returns. item() builds the input;
 * diagnostics() flattens each reported entry into one line of text, so that order, severity names
 * and rules are compared as a single list, and summaryAndVersion() checks the fields around that
 * list. The tests share no state.
 */
#include "analyzer/clireport.h"

#include <QJsonDocument>
#include <QTest>

// A language server's diagnostics turned into the command line's report.
class tst_CliReport : public QObject
{
    Q_OBJECT

private slots:
    void diagnostics_data();
    void diagnostics();
    void summaryAndVersion();
};

// Start and end are the same position, as the tests compare only the start. Without a code
// argument the key is left out altogether, so a diagnostic without a code can be built too.
static QJsonObject item(int severity, int line, int character, const QString &message,
                        const QJsonValue &code = QJsonValue::Undefined)
{
    const QJsonObject start{{QStringLiteral("line"), line},
                            {QStringLiteral("character"), character}};
    QJsonObject item{{QStringLiteral("severity"), severity},
                     {QStringLiteral("message"), message},
                     {QStringLiteral("range"), QJsonObject{{QStringLiteral("start"), start},
                                                           {QStringLiteral("end"), start}}}};
    if (!code.isUndefined())
        item.insert(QStringLiteral("code"), code);
    return item;
}

void tst_CliReport::diagnostics_data()
{
    QTest::addColumn<QJsonArray>("items");
    // Each expected diagnostic as "line:character severity message [rule]".
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("none") << QJsonArray() << QStringList();
    QTest::newRow("severities; hints left out")
        << QJsonArray{item(1, 0, 0, "e"), item(2, 1, 0, "w"), item(3, 2, 0, "i"),
                      item(4, 3, 0, "hint")}
        << QStringList{"0:0 error e", "1:0 warning w", "2:0 information i"};
    // The two at 5:2 differ only in message, so a sort that does not keep equal entries in their
    // order could swap them. Line goes before character: 1:9 comes ahead of 5:2.
    QTest::newRow("ordered by start, ties in the server's order")
        << QJsonArray{item(1, 5, 2, "late"), item(2, 1, 9, "b"), item(1, 1, 3, "a"),
                      item(1, 5, 2, "late too")}
        << QStringList{"1:3 error a", "1:9 warning b", "5:2 error late", "5:2 error late too"};
    QTest::newRow("a rule only where the code is a name")
        << QJsonArray{item(1, 0, 0, "x", QStringLiteral("reportMissingImports")),
                      item(1, 1, 0, "y", 42)}
        << QStringList{"0:0 error x reportMissingImports", "1:0 error y"};
    // item() would set a severity, so the object is built by hand and borrows only its range.
    QTest::newRow("no severity counts as an error")
        << QJsonArray{QJsonObject{{QStringLiteral("message"), QStringLiteral("m")},
                                  {QStringLiteral("range"), item(1, 2, 1, "").value("range")}}}
        << QStringList{"2:1 error m"};
}

void tst_CliReport::diagnostics()
{
    QFETCH(QJsonArray, items);
    QFETCH(QStringList, expected);
    // The file as the command line names it: on Windows as Pyright has it from the file's URI.
#ifdef Q_OS_WIN
    const QString file = QStringLiteral("C:/w/temp_analysis.py");
    // The drive letter is expected in lower case and the slashes as backslashes.
    const QString named = QStringLiteral("c:\\w\\temp_analysis.py");
#else
    const QString file = QStringLiteral("/w/temp_analysis.py");
    const QString &named = file;
#endif
    const QJsonObject report = CliReport::from_language_server(items, file, "1.0", 0.5);
    QStringList got;
    for (const QJsonValue diagnostic :
         report.value(QLatin1String("generalDiagnostics")).toArray()) {
        QCOMPARE(diagnostic[QLatin1String("file")].toString(), named);
        const QJsonValue start = diagnostic[QLatin1String("range")][QLatin1String("start")];
        // The texts go in last and in one arg() call, so a percent sign followed by a digit in a
        // message is not taken for a place to fill.
        QString line = QStringLiteral("%1:%2 %3 %4")
                           .arg(start[QLatin1String("line")].toInt())
                           .arg(start[QLatin1String("character")].toInt())
                           .arg(diagnostic[QLatin1String("severity")].toString(),
                                diagnostic[QLatin1String("message")].toString());
        // Asked by key, not by value: a rule that is there but empty would add a trailing blank
        // and fail the comparison.
        if (diagnostic.toObject().contains(QLatin1String("rule")))
            line += QLatin1Char(' ') + diagnostic[QLatin1String("rule")].toString();
        got.append(line);
    }
    QCOMPARE(got, expected);
}

void tst_CliReport::summaryAndVersion()
{
    // One hint is among the five, so the counts below add up to four: 2 errors, 1 warning and 1
    // information.
    const QJsonArray items{item(1, 0, 0, "e"), item(1, 1, 0, "e"), item(2, 0, 0, "w"),
                           item(3, 0, 0, "i"), item(4, 0, 0, "h")};
    const QJsonObject report =
        CliReport::from_language_server(items, QStringLiteral("/w/a.py"), "1.1.414", 0.25);
    QCOMPARE(report.value(QLatin1String("version")).toString(), QStringLiteral("1.1.414"));
    // toLongLong() gives 0 for a missing or non-numeric text, so asking for more than 0 rejects
    // both.
    QVERIFY(report.value(QLatin1String("time")).toString().toLongLong() > 0);
    const QJsonObject summary = report.value(QLatin1String("summary")).toObject();
    QCOMPARE(summary.value(QLatin1String("filesAnalyzed")).toInt(), 1);
    QCOMPARE(summary.value(QLatin1String("errorCount")).toInt(), 2);
    QCOMPARE(summary.value(QLatin1String("warningCount")).toInt(), 1);
    QCOMPARE(summary.value(QLatin1String("informationCount")).toInt(), 1);
    QCOMPARE(summary.value(QLatin1String("timeInSec")).toDouble(), 0.25);
}

QTEST_GUILESS_MAIN(tst_CliReport)
#include "tst_clireport.moc"
