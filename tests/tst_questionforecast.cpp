/*
 * Checks how QuestionForecast turns a history of questions into the number of the question at
 * which a key is due again, and how it uses that to choose a server to stop and to decide whether
 * starting another is worthwhile. The tables write histories and servers as short strings, which
 * asked() and servers() turn into the real objects. Questions are counted from 1 over all keys
 * together, and a key's next one is expected as far after its last as that was after the one
 * before.
 */
#include "analyzer/questionforecast.h"

#include <QTest>

// When each root's next question is expected, from the questions so far, and which language
// server that makes stop for room, or not start at all.
class tst_QuestionForecast : public QObject
{
    Q_OBJECT

private slots:
    void nextQuestion_data();
    void nextQuestion();
    void toStopForRoom_data();
    void toStopForRoom();
    void worthStarting_data();
    void worthStarting();
};

// Questions in order of arrival, "key" or "key*count" for the same key that many times.
static QuestionForecast asked(const QStringList &questions)
{
    QuestionForecast forecast;
    // Every repetition is noted as a question of its own, so "b*3" moves the count on by three for
    // all keys, not only for b.
    for (const QString &question : questions) {
        const QStringList parts = question.split(QLatin1Char('*'));
        const int count = parts.size() > 1 ? parts.at(1).toInt() : 1;
        for (int i = 0; i < count; ++i)
            forecast.note_question(parts.first());
    }
    return forecast;
}

// Servers as "key asked used_ms", asked being 0 or 1.
static QList<QuestionForecast::Server> servers(const QStringList &described)
{
    QList<QuestionForecast::Server> result;
    for (const QString &server : described) {
        const QStringList parts = server.split(QLatin1Char(' '));
        // Filled by position as key, asked and time of last use, so a description needs all three
        // parts, separated by single spaces.
        result.append({parts.at(0), parts.at(1) == QLatin1String("1"), parts.at(2).toLongLong()});
    }
    return result;
}

// `count` keys asked about once each, c1 to c<count>.
static QStringList others(int count)
{
    QStringList keys;
    for (int i = 1; i <= count; ++i)
        keys << QStringLiteral("c%1").arg(i);
    return keys;
}

void tst_QuestionForecast::nextQuestion_data()
{
    QTest::addColumn<QStringList>("questions");
    QTest::addColumn<QString>("key");
    QTest::addColumn<qint64>("next"); // -1: never

    // The casts matter, since a test table accepts only values of exactly the type of the column.
    QTest::newRow("never asked") << QStringList{"b*3"} << "a" << qint64(-1);
    QTest::newRow("asked once") << QStringList{"a", "b*3"} << "a" << qint64(-1);
    // "a" comes at 1 and 3, a gap of 2, so it is expected at 5.
    QTest::newRow("taking turns") << QStringList{"a", "b", "a", "b"} << "a" << qint64(5);
    QTest::newRow("asked again and again") << QStringList{"a*4"} << "a" << qint64(5);
    // "a" comes at 1, 7 and 8. Only the last gap of 1 counts, which gives 9.
    QTest::newRow("from the last two only")
        << QStringList{"a", "b*5", "a", "a"} << "a" << qint64(9);
    // "a" is due at 5 and five questions have been asked, which still counts as expected. One
    // more, as in the next row, and it is never expected.
    QTest::newRow("due with the next question")
        << QStringList{"a", "b", "a", "b*2"} << "a" << qint64(5);
    QTest::newRow("overdue") << QStringList{"a", "b", "a", "b*3"} << "a" << qint64(-1);
    // "a" is due far ahead, and the last to be asked about of the keys remembered but for one.
    QTest::newRow("remembered with as many keys as are")
        << (QStringList{"a", "b*98", "a", "b"} + others(QuestionForecast::max_remembered - 2))
        << "a" << qint64(199);
    // One key more pushes out "a", the one asked about longest ago. It is due at 100 + 99 = 199,
    // so max_remembered has to stay small enough for the count not to pass 199, or "a" would be
    // overdue instead of forgotten.
    QTest::newRow("forgotten with one key more")
        << (QStringList{"a", "b*98", "a", "b"} + others(QuestionForecast::max_remembered - 1))
        << "a" << qint64(-1);
}

void tst_QuestionForecast::nextQuestion()
{
    QFETCH(QStringList, questions);
    QFETCH(QString, key);
    QFETCH(qint64, next);
    // The table writes -1 for never, so it does not depend on the value of that constant.
    QCOMPARE(asked(questions).next_question(key), next < 0 ? QuestionForecast::never : next);
}

void tst_QuestionForecast::toStopForRoom_data()
{
    QTest::addColumn<QStringList>("questions");
    QTest::addColumn<QStringList>("stoppable");
    QTest::addColumn<QString>("stopped"); // empty: none

    QTest::newRow("none to stop") << QStringList{"a"} << QStringList() << QString();
    // "a" is due at 5 and "b" at 6, so "b" can be spared longest. The next row shows that a later
    // time of use does not change this.
    QTest::newRow("the one expected last")
        << QStringList{"a", "b", "a", "b"} << QStringList{"a 1 0", "b 1 0"} << "b";
    QTest::newRow("the one expected last, though used last")
        << QStringList{"a", "b", "a", "b"} << QStringList{"a 1 5", "b 1 9"} << "b";
    QTest::newRow("one never expected before one expected")
        << QStringList{"a", "a", "c"} << QStringList{"c 1 9", "a 1 0"} << "c";
    // "a" was due at 3 but six questions have been asked, so it counts as never expected and goes
    // before "b", due at 7.
    QTest::newRow("an overdue one before one expected")
        << QStringList{"a", "a", "b*4"} << QStringList{"b 1 0", "a 1 9"} << "a";
    QTest::newRow("one that has answered before one that has not")
        << QStringList() << QStringList{"x 0 0", "y 1 9"} << "y";
    QTest::newRow("else the least recently used")
        << QStringList() << QStringList{"x 1 10", "y 1 5", "z 1 7"} << "y";
}

void tst_QuestionForecast::toStopForRoom()
{
    QFETCH(QStringList, questions);
    QFETCH(QStringList, stoppable);
    QFETCH(QString, stopped);
    const QList<QuestionForecast::Server> candidates = servers(stoppable);
    // The result is an index into the list passed in, negative for none, so the list is kept to
    // look up the key.
    const int chosen = asked(questions).to_stop_for_room(candidates);
    QCOMPARE(chosen < 0 ? QString() : candidates.at(chosen).key, stopped);
}

void tst_QuestionForecast::worthStarting_data()
{
    QTest::addColumn<QStringList>("questions");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("running"); // of two
    QTest::addColumn<QStringList>("stoppable");
    QTest::addColumn<bool>("worth");

    QTest::newRow("room left") << QStringList{"a", "b", "a", "b"} << "k" << 1
                               << QStringList{"a 1 0"} << true;
    // Both places are taken and no server may be stopped, yet the start still counts as
    // worthwhile.
    QTest::newRow("every one at work") << QStringList() << "k" << 2 << QStringList() << true;
    // "k" is due at 5 and "a" at 6. The next row swaps them, and stopping the server needed sooner
    // is not worth it.
    QTest::newRow("expected before the one it would stop")
        << QStringList{"k", "a", "k", "a"} << "k" << 2 << QStringList{"a 1 0"} << true;
    QTest::newRow("expected after the one it would stop")
        << QStringList{"a", "k", "a", "k"} << "k" << 2 << QStringList{"a 1 0"} << false;
    QTest::newRow("expected, the other never")
        << QStringList{"k", "k"} << "k" << 2 << QStringList{"a 0 0"} << true;
    QTest::newRow("never expected, the other is")
        << QStringList{"a", "a"} << "k" << 2 << QStringList{"a 1 0"} << false;
    // With neither key expected, it depends on whether the running server has been asked anything:
    // this one has and may give way, the one in the next row has not.
    QTest::newRow("neither expected, the other has had its questions")
        << QStringList() << "k" << 2 << QStringList{"a 1 0"} << true;
    QTest::newRow("neither expected, the other waits for its first")
        << QStringList() << "k" << 2 << QStringList{"a 0 0"} << false;
    // "a" is due at 7, "k" at 8 and "b" at 9. The one to stop is "b", so "k" is compared with 9
    // and is worth starting, which it would not be against "a".
    QTest::newRow("weighed against the one it would stop")
        << QStringList{"a", "k", "b", "a", "k", "b"} << "k" << 2 << QStringList{"a 1 0", "b 1 0"}
        << true;
}

void tst_QuestionForecast::worthStarting()
{
    QFETCH(QStringList, questions);
    QFETCH(QString, key);
    QFETCH(int, running);
    QFETCH(QStringList, stoppable);
    QFETCH(bool, worth);
    // The 2 is the number of servers that may run at once, which the running column is measured
    // against.
    QCOMPARE(asked(questions).worth_starting_for(key, running, 2, servers(stoppable)), worth);
}

// Nothing here needs a window or a display, so a core application is enough.
QTEST_GUILESS_MAIN(tst_QuestionForecast)
#include "tst_questionforecast.moc"
