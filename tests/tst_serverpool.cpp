#include "analyzer/processstate.h"
#include "analyzer/pyrightlocation.h"
#include "analyzer/serverpool.h"
#include "machinepace.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The pool of language servers, with a stand-in language server (tests/fake-language-server.js,
// run by Node.js): which servers run, which one makes room, and what goes with a server.
class tst_ServerPool : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void launchedServerGoesWithItsFolder();
    void roomIsMadeByTheNextQuestion_data();
    void roomIsMadeByTheNextQuestion();
    void failedServerIsTold_data();
    void failedServerIsTold();
    void serverPastTheMemoryBoundIsDropped_data();
    void serverPastTheMemoryBoundIsDropped();
    void serversCountAgainstTheMemoryBoundFromTheirStart();
    void changeInAFolderReadIsTold();
    void droppingWaitsForNoProcess();
    void pendingRequestsHearOfAFailureAfterTheirOwner();
    void aStartThatMayPassIsTriedOnceMore();
    void whatServersWriteOnStandardErrorIsKept();

private:
    void make_pool(ServerPool::Settings settings);
    // Adds and launches a workspace for `key` (a folder of that name), and waits until it is
    // ready.
    ServerPool::Workspace *started(const QString &key);

    // Declared before `pool`, so it is destroyed after it: the servers' folders lie inside.
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<ServerPool> pool;
    // The keys the pool is to take as busy. The callback looks here at each call, so a test may
    // change the set after the pool is made.
    QSet<QString> at_work;
};

// Generous, for a busy machine: each bounds a wait for a condition.
static constexpr int wait_ms = 60000;

// Leaves every other setting at its default, so that a test sets just the bound it is about.
// FAKE_LANGUAGE_SERVER must expand to a string literal, since QStringLiteral takes nothing else.
static ServerPool::Settings fake_settings(const QString &runtime)
{
    ServerPool::Settings settings;
    settings.program = PyrightLocation::node();
    settings.arguments = {QStringLiteral(FAKE_LANGUAGE_SERVER)};
    settings.runtime_folder = runtime;
    return settings;
}

void tst_ServerPool::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("runtime")));
    // Qt Test runs all tests and rows on one object, so keys set by an earlier row would still
    // count here.
    at_work.clear();
}

void tst_ServerPool::cleanup()
{
    // The pool goes first: its servers have their temporary folders below `dir`, which must not
    // vanish under a running process.
    pool.reset();
    dir.reset();
}

void tst_ServerPool::make_pool(ServerPool::Settings settings)
{
    pool = std::make_unique<ServerPool>(
        std::move(settings), [this](const QString &key) { return at_work.contains(key); });
}

ServerPool::Workspace *tst_ServerPool::started(const QString &key)
{
    const QString root = dir->filePath(key);
    // Failure is told by a null result, because QVERIFY returns without a value and cannot stand
    // in a function that has one. Callers verify the pointer.
    if (!QDir().mkpath(root))
        return nullptr;
    ServerPool::Workspace *workspace = pool->add(key, root, QJsonObject());
    bool ready = false;
    QString error;
    pool->launch(workspace, [&](ServerPool::Workspace *which, const QString &why) {
        // A launch that fails calls back too, with its reason, so `ready` ends the wait either way
        // and the error is looked at separately.
        ready = which == workspace;
        error = why;
    });
    if (!QTest::qWaitFor([&] { return ready; }, wait_ms) || !error.isEmpty()) {
        qWarning() << "no language server for" << key << error;
        return nullptr;
    }
    return workspace;
}

// A language server runs with a temporary folder of its own in the runtime folder, which goes
// once it has been dropped and its process has ended.
void tst_ServerPool::launchedServerGoesWithItsFolder()
{
    make_pool(fake_settings(dir->filePath(QStringLiteral("runtime"))));
    ServerPool::Workspace *workspace = started(QStringLiteral("a"));
    QVERIFY(workspace);
    QCOMPARE(pool->running(QStringLiteral("a")), workspace);
    QCOMPARE(pool->running(QStringLiteral("b")), nullptr);
    QVERIFY(workspace->server->process_id() > 0);
    const QDir runtime(dir->filePath(QStringLiteral("runtime")));
    const QStringList own = runtime.entryList({QStringLiteral("language-server-*")}, QDir::Dirs);
    QCOMPARE(own, QStringList{QFileInfo(workspace->temporary_folder->path()).fileName()});
    QCOMPARE(pool->started(), 1);

    pool->drop(workspace);
    QCOMPARE(pool->size(), 0);
    QCOMPARE(pool->running(QStringLiteral("a")), nullptr);
    QVERIFY(MachinePace::wait_for(
        [&] {
            return runtime.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                .isEmpty();
        },
        10000));
}

void tst_ServerPool::roomIsMadeByTheNextQuestion_data()
{
    QTest::addColumn<QStringList>("questions"); // keys, in order of arrival
    QTest::addColumn<QStringList>("at_work");
    QTest::addColumn<QStringList>("asked"); // servers that have answered a question
    QTest::addColumn<QStringList>("gone");  // servers whose folder is removed
    QTest::addColumn<QStringList>("left");  // the servers running once "c" has one, if it may

    const QStringList none;
    QTest::newRow("the one asked again last goes")
        << QStringList{"a", "b", "a", "b"} << none << none << none << QStringList{"a", "c"};
    QTest::newRow("whichever that is")
        << QStringList{"b", "a", "b", "a"} << none << none << none << QStringList{"b", "c"};
    QTest::newRow("not one at work") << QStringList{"a", "b", "a", "b"} << QStringList{"b"} << none
                                     << none << QStringList{"b", "c"};
    QTest::newRow("every one at work: no room")
        << none << QStringList{"a", "b"} << none << none << QStringList{"a", "b"};
    QTest::newRow("one that has answered before one that has not")
        << none << none << QStringList{"b"} << none << QStringList{"a", "c"};
    QTest::newRow("else the least recently used")
        << none << none << none << none << QStringList{"b", "c"};
    QTest::newRow("one whose folder has gone before all")
        << QStringList{"a", "b", "a", "b"} << none << QStringList{"a"} << QStringList{"a"}
        << QStringList{"b", "c"};
}

// With two servers running, a third makes room by the rule of QuestionForecast, unless a folder
// has gone; while both are at work there is no room for it.
void tst_ServerPool::roomIsMadeByTheNextQuestion()
{
    QFETCH(QStringList, questions);
    QFETCH(QStringList, at_work);
    QFETCH(QStringList, asked);
    QFETCH(QStringList, gone);
    QFETCH(QStringList, left);

    ServerPool::Settings settings = fake_settings(dir->filePath(QStringLiteral("runtime")));
    settings.max_language_servers = 2;
    make_pool(settings);
    for (const QString &key : {QStringLiteral("a"), QStringLiteral("b")}) {
        ServerPool::Workspace *workspace = started(key);
        QVERIFY(workspace);
        workspace->asked = asked.contains(key);
    }
    for (const QString &key : std::as_const(questions))
        pool->note_question(key);
    for (const QString &key : std::as_const(gone))
        QVERIFY(QDir(dir->filePath(key)).removeRecursively());
    this->at_work = QSet<QString>(at_work.cbegin(), at_work.cend());
    const bool room = left.contains(QStringLiteral("c"));
    QCOMPARE(pool->has_room(), room);
    if (room)
        QVERIFY(started(QStringLiteral("c")));
    else
        QCOMPARE(pool->add(QStringLiteral("c"), dir->filePath(QStringLiteral("c")), {}), nullptr);

    QStringList running;
    for (const QString &key : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
        if (pool->running(key))
            running << key;
    }
    QCOMPARE(running, left);
    QCOMPARE(pool->size(), left.size());
    QCOMPARE(pool->started(), room ? 3 : 2);
}

void tst_ServerPool::failedServerIsTold_data()
{
    QTest::addColumn<QString>("program"); // empty: Node.js
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reason");

    QTest::newRow("it ends") << QString() << QStringList{"-e", "process.exit(3)"}
                             << "the language server ended";
    QTest::newRow("it cannot start")
        << "no-such-program" << QStringList() << "the language server cannot start";
}

// A language server that ends or cannot start is told: its launch ends with the reason, and
// `failed` tells it with its workspace.
void tst_ServerPool::failedServerIsTold()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, reason);

    ServerPool::Settings settings = fake_settings(dir->filePath(QStringLiteral("runtime")));
    // A named program is looked for in the new temporary folder, where nothing of that name
    // exists, so no installed program can be picked up.
    settings.program = program.isEmpty() ? PyrightLocation::node() : dir->filePath(program);
    settings.arguments = arguments;
    make_pool(settings);
    // Made before the launch, so that an early failure cannot be missed.
    QSignalSpy failed(pool.get(), &ServerPool::failed);
    ServerPool::Workspace *workspace = pool->add(QStringLiteral("a"), dir->path(), QJsonObject());
    QString error;
    pool->launch(workspace, [&](ServerPool::Workspace *, const QString &why) { error = why; });
    // Waits for the signal alone; the checks below need the launch's callback to have run by then
    // as well.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, wait_ms);
    QVERIFY2(error.startsWith(reason), qPrintable(error));
    QCOMPARE(failed.first().at(0).value<ServerPool::Workspace *>(), workspace);
    QCOMPARE(failed.first().at(1).toString(), error);
    QCOMPARE(pool->running(QStringLiteral("a")), nullptr);
}

void tst_ServerPool::serverPastTheMemoryBoundIsDropped_data()
{
    QTest::addColumn<qint64>("limit_kib");
    QTest::addColumn<int>("left");

    // Any running process takes more than 1 KiB, while the other row's bound is 1024 * 1024 * 1024
    // KiB, which is 1 TiB.
    QTest::newRow("past the bound") << qint64(1) << 0;
    QTest::newRow("within it") << qint64(1024) * 1024 * 1024 << 1;
}

void tst_ServerPool::serverPastTheMemoryBoundIsDropped()
{
    QFETCH(qint64, limit_kib);
    QFETCH(int, left);
    ServerPool::Settings settings = fake_settings(dir->filePath(QStringLiteral("runtime")));
    settings.memory_limit_kib = limit_kib;
    make_pool(settings);
    ServerPool::Workspace *workspace = started(QStringLiteral("a"));
    QVERIFY(workspace);
    // Shows that memory is really measured: a reading of zero would let the row within the bound
    // pass for no reason.
    QVERIFY(pool->resident_kib() > 1);
    pool->check_memory(workspace);
    QCOMPARE(pool->size(), left);
}

// The servers that run count against the memory bound from their start: adding one drops those
// not at work while all of them together are past the bound, before any has answered.
void tst_ServerPool::serversCountAgainstTheMemoryBoundFromTheirStart()
{
    ServerPool::Settings settings = fake_settings(dir->filePath(QStringLiteral("runtime")));
    settings.memory_limit_kib = 1;
    make_pool(settings);
    QVERIFY(started(QStringLiteral("a")));
    at_work.insert(QStringLiteral("b"));
    QVERIFY(started(QStringLiteral("b")));
    QCOMPARE(pool->running(QStringLiteral("a")), nullptr);
    QVERIFY(started(QStringLiteral("c"))); // b, at work, stays
    QVERIFY(pool->running(QStringLiteral("b")));
    QCOMPARE(pool->size(), 2);
}

// Once what the language server read is taken in and watched, a change in a folder it listed is
// told, with its workspace.
void tst_ServerPool::changeInAFolderReadIsTold()
{
    make_pool(fake_settings(dir->filePath(QStringLiteral("runtime"))));
    QSignalSpy changed(pool.get(), &ServerPool::changed);
    ServerPool::Workspace *workspace = started(QStringLiteral("a"));
    QVERIFY(workspace);
    // The stand-in lists its root when it is asked for diagnostics.
    bool answered = false;
    workspace->server->request(
        QStringLiteral("textDocument/diagnostic"),
        QJsonObject{{QStringLiteral("textDocument"),
                     QJsonObject{{QStringLiteral("uri"), QStringLiteral("file:///a.py")}}}},
        [&](const QJsonValue &, const QString &) { answered = true; });
    QTRY_VERIFY_WITH_TIMEOUT(answered, wait_ms);
    workspace->freshness.look_again({});
    // Without a folder on record there would be nothing to watch, and the wait below would run out
    // with no hint why.
    QVERIFY(!workspace->freshness.record().folders().isEmpty());
    pool->watch_what_was_read(workspace);
    // Starting to watch must not count as a change, so the signal awaited below can only come from
    // the new folder.
    QVERIFY(changed.isEmpty());

    QVERIFY(QDir(workspace->root).mkdir(QStringLiteral("new")));
    QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), wait_ms);
    QCOMPARE(changed.first().at(0).value<ServerPool::Workspace *>(), workspace);
}

// A language server that takes its time to end (here: one that takes neither "exit" nor the end
// of its input as a reason to) is dropped at once, without waiting for it on the service's only
// thread: its process is ended a moment later, and its folder goes after that.
void tst_ServerPool::droppingWaitsForNoProcess()
{
    ServerPool::Settings settings = fake_settings(dir->filePath(QStringLiteral("runtime")));
    settings.arguments << QStringLiteral("--misbehave") << QStringLiteral("linger");
    make_pool(settings);
    ServerPool::Workspace *workspace = started(QStringLiteral("a"));
    QVERIFY(workspace);
    const qint64 pid = workspace->server->process_id();
    const QString folder = workspace->temporary_folder->path();
    pool->drop(workspace);
    QCOMPARE(pool->size(), 0);
    QVERIFY2(!ProcessState::is_gone(pid), "dropping waited for the process to end");
    QVERIFY(QFileInfo::exists(folder));
    QVERIFY(MachinePace::wait_for([&] { return ProcessState::is_gone(pid); }, wait_ms));
    QVERIFY(MachinePace::wait_for([&] { return !QFileInfo::exists(folder); }, wait_ms));
}

// When a language server fails, whoever owns it hears of it first (and can still ask how its
// process ended), and then each pending request's callback is called with the reason.
void tst_ServerPool::pendingRequestsHearOfAFailureAfterTheirOwner()
{
#ifndef Q_OS_UNIX
    QSKIP("the stand-in is a shell command");
#else
    LanguageServerClient client;
    bool told = false;
    connect(&client, &LanguageServerClient::failed, this, [&] { told = true; });
    QString heard;
    bool told_first = false;
    client.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("read line; exit 3")});
    client.request(QStringLiteral("initialize"), QJsonObject(),
                   [&](const QJsonValue &, const QString &error) {
                       heard = error;
                       told_first = told;
                   });
    QVERIFY(MachinePace::wait_for([&] { return !heard.isEmpty(); }, wait_ms));
    QVERIFY(told_first);
    QCOMPARE(heard, QStringLiteral("the language server ended"));
    QCOMPARE(client.exit_code(), 3);
#endif
}

// A start that fails for a reason that may pass is tried once more, and the language server
// starts then. Here the program (a script that runs the stand-in) is held open for writing at the
// first try (execve fails with "Text file busy"), and let go as that failure is told.
void tst_ServerPool::aStartThatMayPassIsTriedOnceMore()
{
#ifndef Q_OS_LINUX
    QSKIP("makes a start fail with ETXTBSY");
#else
    const QString program = dir->filePath(QStringLiteral("language-server"));
    QFile script(program);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nexec '" + QFile::encodeName(PyrightLocation::node()) + "' '" +
                 QByteArrayLiteral(FAKE_LANGUAGE_SERVER) + "' \"$@\"\n");
    script.flush();
    QVERIFY(script.setPermissions(script.permissions() | QFile::ExeOwner));
    static QFile *held = nullptr;
    static QtMessageHandler previous = nullptr;
    held = &script;
    previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
            if (held && message.contains(QLatin1String("trying once more")))
                held->close();
            previous(type, context, message);
        });
    const auto restore = qScopeGuard([] {
        qInstallMessageHandler(previous);
        held = nullptr;
    });
    ServerPool::Settings settings = fake_settings(dir->filePath(QStringLiteral("runtime")));
    settings.program = program;
    settings.arguments = {};
    make_pool(settings);
    QVERIFY(started(QStringLiteral("a")));
    QVERIFY(!script.isOpen()); // it did fail once
#endif
}

// What a language server writes on its standard error is kept in the runtime folder's
// language-servers.log, after its process id, to a bound: 2 MiB written leave about one in the log
// and the rest in the older one.
void tst_ServerPool::whatServersWriteOnStandardErrorIsKept()
{
    ServerPool::Settings settings = fake_settings(dir->filePath(QStringLiteral("runtime")));
    settings.arguments << QStringLiteral("--errors") << QStringLiteral("21000");
    make_pool(settings);
    ServerPool::Workspace *workspace = started(QStringLiteral("a"));
    QVERIFY(workspace);
    const QString pid = QString::number(workspace->server->process_id());
    const QString log = dir->filePath(QStringLiteral("runtime/language-servers.log"));
    QVERIFY(MachinePace::wait_for(
        [&] { return workspace->server->error_output().endsWith("the last line\n"); }, wait_ms));
    QFile kept(log);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    const QByteArray content = kept.readAll();
    QVERIFY(content.endsWith(pid.toLatin1() + ": the last line\n"));
    QVERIFY(content.size() <= 2 * LanguageServerClient::log_bytes);
    QVERIFY(QFileInfo(log + QStringLiteral(".old")).size() >= LanguageServerClient::log_bytes);
}

QTEST_GUILESS_MAIN(tst_ServerPool)
#include "tst_serverpool.moc"
