/*
 * Drives a JobScheduler with three lambdas in place of the service: one looks a key up in servers,
 * one returns room, and one notes a started job in ran instead of running it. A test fills the
 * queue with add, lets start_next choose, reads ran, and calls finish to free a key for its next
 * job. As nothing really runs, a job stays under way until the test finishes it, which makes the
 * order of starts exact. worth_doing is static, so its table of cases needs no scheduler.
 */
#include "analyzer/jobscheduler.h"
#include "machinepace.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>

// The service's work: one job at a time for each language server, the oldest first, those of
// different servers side by side; work that would start a server waits for room; what is no longer
// worth doing is skipped; a job that outlasts its bound is told.
class tst_JobScheduler : public QObject
{
    Q_OBJECT

private slots:
    void worthDoing_data();
    void worthDoing();
    void oneAtATimeForEachServer();
    void newerTextReplacesTheWaitingOne();
    void workThatStartsAServerWaitsForRoom();
    void overdueIsTold();

private:
    JobScheduler *make(int time_limit_ms = 60000);

    // Replaced by make, so a test that calls it begins with an empty queue.
    std::unique_ptr<JobScheduler> scheduler;
    QStringList ran; // "KEY KIND TEXT" of each job run
    // The lambda returns the value it has at the time of the call, so a test can change it after
    // make, which does not reset it.
    bool room = true;
    // Keys that count as having a language server. make leaves the set as it was, so a key that
    // must have no server needs a name that no earlier test put here.
    QSet<QString> servers;
};

// All jobs get the same file, so two preparations with one key are two texts of one file, and the
// later can replace the earlier. A null client means that nobody waits for the report.
static Job job(Job::Kind kind, const QString &key, const QString &text = QString(),
               QLocalSocket *client = nullptr)
{
    Job made;
    made.kind = kind;
    made.key = key;
    made.file = QStringLiteral("/w/temp_analysis.py");
    made.text = text;
    made.client = client;
    return made;
}

// The returned pointer is valid until the next make, as the member owns the scheduler. The default
// limit is long enough that no job turns overdue while a test is about something else.
JobScheduler *tst_JobScheduler::make(int time_limit_ms)
{
    ran.clear();
    scheduler = std::make_unique<JobScheduler>(JobScheduler::Rules{
        [this](const QString &key) { return servers.contains(key); }, [this] { return room; },
        [this](Job *started) {
            // Indexed by the value of Job::Kind, so the names must stand in the order of the enum:
            // Question 0, Prepare 1, WarmUp 2. A further kind without a name here would index past
            // the end.
            const char *kinds[] = {"question", "prepare", "warm-up"};
            ran << QStringLiteral("%1 %2 %3")
                       .arg(started->key, QLatin1String(kinds[int(started->kind)]), started->text);
        },
        time_limit_ms});
    return scheduler.get();
}

void tst_JobScheduler::worthDoing_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("asked"); // someone waits for its report
    // This column and the next run in parallel: a kind and a flag for each job behind the first.
    QTest::addColumn<QList<int>>("waiting");
    QTest::addColumn<QList<bool>>("waiting_asked");
    QTest::addColumn<bool>("worth");

    const int question = int(Job::Kind::Question), prepare = int(Job::Kind::Prepare),
              warm_up = int(Job::Kind::WarmUp);
    QTest::newRow("a warm-up, alone") << warm_up << false << QList<int>() << QList<bool>() << true;
    QTest::newRow("a warm-up before another")
        << warm_up << false << QList<int>{warm_up} << QList<bool>{false} << true;
    QTest::newRow("a warm-up before a question")
        << warm_up << false << QList<int>{question} << QList<bool>{true} << false;
    QTest::newRow("a warm-up before a text to prepare")
        << warm_up << false << QList<int>{prepare} << QList<bool>{false} << false;
    QTest::newRow("a preparation, alone")
        << prepare << false << QList<int>() << QList<bool>() << true;
    QTest::newRow("a preparation before a question")
        << prepare << false << QList<int>{question} << QList<bool>{true} << false;
    QTest::newRow("a preparation before one a question took over")
        << prepare << false << QList<int>{prepare} << QList<bool>{true} << false;
    // Differs from the row above in the flag alone: the preparation behind has no client, and the
    // answer turns from false to true.
    QTest::newRow("a preparation before another nobody asked for")
        << prepare << false << QList<int>{prepare} << QList<bool>{false} << true;
    // The job's own client decides: the same preparation without one, before the same question, is
    // not worth doing.
    QTest::newRow("a preparation a question took over, before a question")
        << prepare << true << QList<int>{question} << QList<bool>{true} << true;
    QTest::newRow("a question") << question << true << QList<int>{warm_up} << QList<bool>{false}
                                << true;
    QTest::newRow("a question whose launcher has gone")
        << question << false << QList<int>() << QList<bool>() << false;
}

void tst_JobScheduler::worthDoing()
{
    QFETCH(int, kind);
    QFETCH(bool, asked);
    QFETCH(QList<int>, waiting);
    QFETCH(QList<bool>, waiting_asked);
    QFETCH(bool, worth);
    // Never connected: a non-null pointer to it is enough to mark a job as asked for.
    QLocalSocket client; // stands for a launcher that waits
    QList<Job> behind;
    for (int i = 0; i < waiting.size(); ++i)
        behind.append(job(Job::Kind(waiting.at(i)), QStringLiteral("k"), QString(),
                          waiting_asked.at(i) ? &client : nullptr));
    // It shares the key k with the jobs behind it, so they all concern one server.
    const Job first =
        job(Job::Kind(kind), QStringLiteral("k"), QString(), asked ? &client : nullptr);
    QCOMPARE(JobScheduler::worth_doing(first, behind), worth);
}

void tst_JobScheduler::oneAtATimeForEachServer()
{
    make();
    servers = {QStringLiteral("a"), QStringLiteral("b")};
    QLocalSocket client;
    scheduler->add(job(Job::Kind::Question, QStringLiteral("a"), QStringLiteral("1"), &client));
    scheduler->add(job(Job::Kind::Question, QStringLiteral("a"), QStringLiteral("2"), &client));
    scheduler->add(job(Job::Kind::WarmUp, QStringLiteral("b"), QStringLiteral("3")));
    // One call starts a job for each free key: question 1 for a and warm-up 3 for b. Question 2
    // stays queued because a is busy, without holding back the warm-up added after it.
    scheduler->start_next();
    QCOMPARE(ran, (QStringList{"a question 1", "b warm-up 3"}));
    QVERIFY(scheduler->busy(QStringLiteral("a")));
    // finish hands back the job that was under way and frees the key, so that the next start_next
    // can take question 2.
    QCOMPARE(scheduler->finish(QStringLiteral("a"))->text, QStringLiteral("1"));
    scheduler->start_next();
    QCOMPARE(ran.last(), QStringLiteral("a question 2"));
    // Nothing was started for c, so there is no job to hand back.
    QVERIFY(!scheduler->finish(QStringLiteral("c")));
}

// A newer text of a file waiting to be prepared takes the place of the older, but never of the
// one under way, nor of one a question took over.
void tst_JobScheduler::newerTextReplacesTheWaitingOne()
{
    make();
    servers = {QStringLiteral("a")};
    QLocalSocket client;
    scheduler->add(job(Job::Kind::Prepare, QStringLiteral("a"), QStringLiteral("under way")));
    scheduler->start_next();
    scheduler->add(job(Job::Kind::Prepare, QStringLiteral("a"), QStringLiteral("older")));
    scheduler->add(job(Job::Kind::Prepare, QStringLiteral("a"), QStringLiteral("taken over")));
    Job *taken = scheduler->waiting_preparation(
        QStringLiteral("a"), QStringLiteral("/w/temp_analysis.py"), QStringLiteral("taken over"));
    QVERIFY(taken);
    // Must be set before the next add: without a client this job would be replaced by the newest
    // text, just as it replaced the older one itself.
    taken->client = &client;
    scheduler->add(job(Job::Kind::Prepare, QStringLiteral("a"), QStringLiteral("newest")));
    QVERIFY(!scheduler->waiting_preparation(
        QStringLiteral("a"), QStringLiteral("/w/temp_analysis.py"), QStringLiteral("older")));
    // The first round starts the text taken over and the second the newest. The third finds
    // nothing left to start, which shows that the older text is not still queued.
    for (int i = 0; i < 3; ++i) {
        scheduler->finish(QStringLiteral("a"));
        scheduler->start_next();
    }
    QCOMPARE(ran, (QStringList{"a prepare under way", "a prepare taken over", "a prepare newest"}));
}

// A warm-up or a preparation for a key without a language server waits while there is no room;
// a question does not (it is answered by the command line).
void tst_JobScheduler::workThatStartsAServerWaitsForRoom()
{
    make();
    room = false;
    QLocalSocket client;
    scheduler->add(job(Job::Kind::WarmUp, QStringLiteral("new"), QStringLiteral("w")));
    scheduler->add(job(Job::Kind::Question, QStringLiteral("other"), QStringLiteral("q"), &client));
    // Neither key is in servers. The warm-up is the older job, yet it is passed over and the
    // question behind it starts.
    scheduler->start_next();
    QCOMPARE(ran, QStringList{"other question q"});
    room = true;
    // The warm-up was kept in the queue, not dropped, so it starts without being added again.
    scheduler->start_next();
    QCOMPARE(ran.last(), QStringLiteral("new warm-up w"));
}

void tst_JobScheduler::overdueIsTold()
{
    make(60000);
    servers = {QStringLiteral("a")};
    QSignalSpy overdue(scheduler.get(), &JobScheduler::overdue);
    scheduler->add(job(Job::Kind::WarmUp, QStringLiteral("a")));
    scheduler->start_next();
    // Shortens the bound of a job already under way. The wait below gives up after 30000 ms,
    // before the first bound of 60000 could pass, so a signal in that time comes from the new
    // limit.
    scheduler->set_time_limit(QStringLiteral("a"), 50);
    QVERIFY(overdue.wait(30000));
    QCOMPARE(overdue.first().first().toString(), QStringLiteral("a"));
    // Being overdue does not end a job: it still holds its key until finish takes it.
    QVERIFY(scheduler->finish(QStringLiteral("a")));
}

QTEST_GUILESS_MAIN(tst_JobScheduler)
#include "tst_jobscheduler.moc"
