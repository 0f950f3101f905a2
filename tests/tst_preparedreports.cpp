/*
 * Keeps a list of reports in a PreparedReports, asks for one text and checks the report found, its
 * generation and the number held. Reports and questions are both written as strings of fields,
 * which report_of turns into a Report. The order of the list matters, as it decides which report
 * is the oldest when a fifth one needs room.
 */
#include "analyzer/preparedreports.h"

#include <QTest>

// The reports kept for texts analysed ahead of their question: which text finds which report,
// and which reports go to make room.
class tst_PreparedReports : public QObject
{
    Q_OBJECT

private slots:
    void keptAndFound_data();
    void keptAndFound();
};

// "key file text" (and " report" for a report kept), split at spaces.
static PreparedReports::Report report_of(const QString &fields)
{
    // value() gives an empty string past the end, so a question of three fields simply gets an
    // empty report.
    const QStringList parts = fields.split(QLatin1Char(' '));
    PreparedReports::Report report;
    report.key = parts.value(0);
    report.file = parts.value(1);
    report.text = parts.value(2);
    report.report = parts.value(3).toUtf8();
    return report;
}

void tst_PreparedReports::keptAndFound_data()
{
    QTest::addColumn<QStringList>("kept"); // oldest first
    QTest::addColumn<QString>("asked");    // "key file text"
    QTest::addColumn<QByteArray>("found"); // the report, or empty for none
    QTest::addColumn<int>("size");

    const QStringList four = {"k f1 t r1", "k f2 t r2", "k f3 t r3", "k f4 t r4"};
    // With another capacity the rows below would no longer overflow by exactly one, so the build
    // stops instead.
    static_assert(PreparedReports::capacity == 4, "the table fills it with four");

    QTest::newRow("nothing kept") << QStringList() << "k f t" << QByteArray() << 0;
    QTest::newRow("the very text") << QStringList{"k f t r"} << "k f t" << QByteArray("r") << 1;
    QTest::newRow("another text") << QStringList{"k f t r"} << "k f u" << QByteArray() << 1;
    QTest::newRow("another file") << QStringList{"k f t r"} << "k g t" << QByteArray() << 1;
    QTest::newRow("another server") << QStringList{"k f t r"} << "j f t" << QByteArray() << 1;
    QTest::newRow("one of several") << four << "k f2 t" << QByteArray("r2") << 4;
    // Three calls to keep leave two reports, as the first and third share key, file and text.
    QTest::newRow("the same text again replaces its report")
        << QStringList{"k f t old", "k f u other", "k f t new"} << "k f t" << QByteArray("new")
        << 2;
    QTest::newRow("one more than fit lets the oldest go")
        << (four + QStringList{"k f5 t r5"}) << "k f1 t" << QByteArray() << 4;
    QTest::newRow("one more than fit keeps the next oldest")
        << (four + QStringList{"k f5 t r5"}) << "k f2 t" << QByteArray("r2") << 4;
    // Keeping f1 again makes the order f2, f3, f4, f1, so f5 pushes out f2 and not f1.
    QTest::newRow("kept again, the oldest is the newest")
        << (four + QStringList{"k f1 t again", "k f5 t r5"}) << "k f1 t" << QByteArray("again")
        << 4;
    QTest::newRow("kept again, the next oldest goes")
        << (four + QStringList{"k f1 t again", "k f5 t r5"}) << "k f2 t" << QByteArray() << 4;
}

void tst_PreparedReports::keptAndFound()
{
    QFETCH(QStringList, kept);
    QFETCH(QString, asked);
    QFETCH(QByteArray, found);
    QFETCH(int, size);

    PreparedReports reports;
    int generation = 0;
    for (const QString &fields : std::as_const(kept)) {
        PreparedReports::Report report = report_of(fields);
        // Generations start at 1, so each is the report's index in the list plus one.
        report.generation = ++generation;
        reports.keep(report);
    }
    const PreparedReports::Report question = report_of(asked);
    const PreparedReports::Report *report =
        reports.find(question.key, question.file, question.text);
    // No match counts as empty bytes here, so the rows keep only reports that have some.
    QCOMPARE(report ? report->report : QByteArray(), found);
    // For "k f1 t" and "again" the last equal entry is at index 4, so generation 5 is expected,
    // not the 1 of the first keep.
    if (report) {
        // The one kept last for that text, with its own generation.
        QCOMPARE(
            report->generation,
            int(kept.lastIndexOf(QStringLiteral("%1 %2").arg(asked, QString::fromUtf8(found))) +
                1));
    }
    QCOMPARE(reports.size(), size);
}

QTEST_GUILESS_MAIN(tst_PreparedReports)
#include "tst_preparedreports.moc"
