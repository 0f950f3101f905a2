#include "analyzer/clientwatch.h"
#include "analyzer/pyrightlocation.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// The processes that use the service, and the word that every one of them has ended.
class tst_ClientWatch : public QObject
{
    Q_OBJECT

private slots:
    void endsWhenEveryClientHasEnded();
    void aClientThatIsGoneAlreadyEndsIt();

private:
    // A process that runs until it is killed.
    static std::unique_ptr<QProcess> client();
};

// Generous, for a busy machine: each bounds a wait for a condition.
static constexpr int wait_ms = 60000;

std::unique_ptr<QProcess> tst_ClientWatch::client()
{
    auto process = std::make_unique<QProcess>();
    process->start(PyrightLocation::node(),
                   {QStringLiteral("-e"), QStringLiteral("setTimeout(() => {}, 600000)")});
    if (!process->waitForStarted(wait_ms))
        return nullptr;
    return process;
}

// Of two clients, the first to end leaves the other watched; the second ends the watch.
void tst_ClientWatch::endsWhenEveryClientHasEnded()
{
    ClientWatch watch(50, 100);
    QSignalSpy ended(&watch, &ClientWatch::all_ended);
    const std::unique_ptr<QProcess> first = client();
    const std::unique_ptr<QProcess> second = client();
    QVERIFY(first && second);
    watch.add(first->processId());
    watch.add(second->processId());
    QCOMPARE(watch.size(), 2);

    first->kill();
    QVERIFY(first->waitForFinished(wait_ms));
    QTRY_COMPARE_WITH_TIMEOUT(watch.size(), 1, wait_ms);
    QCOMPARE(ended.size(), 0);

    second->kill();
    QVERIFY(second->waitForFinished(wait_ms));
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, wait_ms);
    QCOMPARE(watch.size(), 0);
}

void tst_ClientWatch::aClientThatIsGoneAlreadyEndsIt()
{
    const std::unique_ptr<QProcess> gone = client();
    QVERIFY(gone);
    const qint64 pid = gone->processId();
    gone->kill();
    QVERIFY(gone->waitForFinished(wait_ms));
    ClientWatch watch(50, 100);
    QSignalSpy ended(&watch, &ClientWatch::all_ended);
    watch.add(pid);
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, wait_ms);
}

QTEST_GUILESS_MAIN(tst_ClientWatch)
#include "tst_clientwatch.moc"
