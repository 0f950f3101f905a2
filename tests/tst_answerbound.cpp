/*
 * Feeds made-up timings to a fresh AnswerBound for each data row and compares the time it then
 * allows for an analysis with the row's expected value. The rows cover no timings, a start time
 * alone, and a start time with analyses, including results held at either limit.
 */
#include "analyzer/answerbound.h"

#include <QTest>

// How long a language server may take to answer, learnt from its own answers.
class tst_AnswerBound : public QObject
{
    Q_OBJECT

private slots:
    void learntFromItsAnswers_data();
    void learntFromItsAnswers();
};

void tst_AnswerBound::learntFromItsAnswers_data()
{
    QTest::addColumn<qint64>("initialize_ms"); // -1: not answered yet
    QTest::addColumn<qint64>("analysis_ms");   // the longest analysis, -1: none yet
    QTest::addColumn<qint64>("analysed_bytes");
    QTest::addColumn<qint64>("asked_bytes");
    QTest::addColumn<int>("bound_ms");

    const AnswerBound::Limits limits; // 10 s to 60 s
    QTest::newRow("nothing known yet")
        << qint64(-1) << qint64(-1) << qint64(0) << qint64(100) << limits.most_ms;
    QTest::newRow("a quick start")
        << qint64(50) << qint64(-1) << qint64(0) << qint64(100) << limits.least_ms;
    // 800 ms gives 32000, 40 times the start, which lies between the limits and so shows the
    // factor itself.
    QTest::newRow("a slow start") << qint64(800) << qint64(-1) << qint64(0) << qint64(100) << 32000;
    QTest::newRow("a slow start and a large text")
        << qint64(800) << qint64(-1) << qint64(0) << qint64(8 * 1024 * 1024) << limits.most_ms;
    // The 400 ms start no longer counts once an analysis is known: 40 times it would be 16000,
    // above the least expected here.
    QTest::newRow("quick answers")
        << qint64(400) << qint64(30) << qint64(1000) << qint64(1000) << limits.least_ms;
    QTest::newRow("slow answers") << qint64(400) << qint64(1500) << qint64(10000) << qint64(10000)
                                  << 30000;
    // 20 times 1000 ms, doubled because 20000 bytes are asked after 10000 analysed, gives 40000.
    QTest::newRow("slow answers, a text twice as large")
        << qint64(400) << qint64(1000) << qint64(10000) << qint64(20000) << 40000;
    QTest::newRow("very slow answers")
        << qint64(400) << qint64(10000) << qint64(10) << qint64(10) << limits.most_ms;
}

void tst_AnswerBound::learntFromItsAnswers()
{
    QFETCH(qint64, initialize_ms);
    QFETCH(qint64, analysis_ms);
    QFETCH(qint64, analysed_bytes);
    QFETCH(qint64, asked_bytes);
    QFETCH(int, bound_ms);
    AnswerBound bound;
    QCOMPARE(bound.for_initialize(), AnswerBound::Limits().first_ms);
    if (initialize_ms >= 0)
        bound.initialized(initialize_ms);
    if (analysis_ms >= 0) {
        // Its fourfold size must not outlive it, or the size ratio below would be wrong.
        bound.analysed(analysis_ms / 2, analysed_bytes * 4); // a quicker one counts for nothing
        bound.analysed(analysis_ms, analysed_bytes);
    }
    QCOMPARE(bound.for_analysis(asked_bytes), bound_ms);
}

QTEST_GUILESS_MAIN(tst_AnswerBound)
#include "tst_answerbound.moc"
