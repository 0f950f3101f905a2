#include "analyzer/analysisenvironment.h"
#include "analyzer/analyzerservice.h"
#include "analyzer/processstate.h"
#include "analyzer/pyrightlocation.h"
#include "analyzer/servicelocation.h"
#include "chosencases.h"
#include "machinepace.h"
#include "requiredprogram.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// The warm analyzer's service in this process, with the real pinned language server or a small
// misbehaving stand-in, against connections and language servers that would leave it stuck.
class tst_AnalyzerService : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void memoryLimitStrandsNoJob();
    void languageServerWithAHugeLengthIsDropped();
    void warmUpReadsOnlyRegularFiles_data();
    void warmUpReadsOnlyRegularFiles();
    void noLanguageServerForAFolderThatIsGone_data();
    void noLanguageServerForAFolderThatIsGone();
    void languageServerThatCannotStartFailsItsJob();
    void questionsAreBounded();
    void idleConnectionsAreBounded();
    void runtimeFolderIsPrivateFromTheStart();
    void runtimeFolderIsTheUsersOwn();
    void endedButUncollectedProcessIsGone();
    void eachRootAndEnvironmentHasALanguageServer();
    void languageServerTemporaryFilesGoWithIt();
    void onlyClientsKeepTheServiceAlive();
    void namesBesideTheProjectMatterOnlyWhereSearched_data();
    void namesBesideTheProjectMatterOnlyWhereSearched();
    void moreRootsThanServersStopNoneUnused();
    void oneClientsWorkInMoreFoldersKeepsToTheBound();
    void newerTextsReplaceTheWaitingOneOnly();
    void aBigTextHoldsUpNoOtherRoot();
    void tooLargeATextIsRefusedAtOnce_data();
    void tooLargeATextIsRefusedAtOnce();
    void aChangeSeenOnlyByALaterLookIsAnnounced();
    void aRecordThatCannotBeWrittenWholeAnswersNothingWarm();
    void aWarmAnswerTheCommandLineDisputesEndsItsServer();
    void aServerThatStopsAnsweringIsGivenUpSoon_data();
    void aServerThatStopsAnsweringIsGivenUpSoon();
    void aReportOfTheWrongShapeIsAFailure();
    void aTakeOverCountsOnceAnswered();
    void aFifoHoldsUpNothing();
    void aServerWithNothingToDoRests();

private:
    void start_service(AnalyzerService::Settings settings);
    // One question and its answer, waited for as long as `idle_ms` lasts on an idle machine. A
    // question may wait for a language server that is warming up, which takes minutes under
    // Wine beside other work (the launcher would ask the command line after 30 s; the test waits
    // for the service's own answer).
    QJsonObject ask(const QByteArray &question, int idle_ms = 240000) const;
    QJsonObject status() const { return ask("{\"status\": true}\n"); }
    bool idle() const;
    bool wait_until_idle(int idle_ms) const;

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AnalyzerService> service;
    QString server_name;
};

static AnalyzerService::Settings pinned_language_server()
{
    AnalyzerService::Settings settings;
    settings.pool.program = PyrightLocation::node();
    // The helper finds the script from its own folder; this test is not in that folder.
    settings.pool.arguments = {QStringLiteral(PYRIGHT_LANGUAGE_SERVER), QStringLiteral("--stdio")};
    settings.version = QStringLiteral("test");
    settings.request_timeout_ms = 10 * 60 * 1000; // a stranded job would wait this long
    return settings;
}

static QByteArray question(const QJsonObject &fields)
{
    return QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n';
}

// The stand-in language server, run with Node.js: it answers at once, with no diagnostics.
static AnalyzerService::Settings fake_language_server()
{
    AnalyzerService::Settings settings = pinned_language_server();
    settings.pool.arguments = {QStringLiteral(FAKE_LANGUAGE_SERVER)};
    return settings;
}

void tst_AnalyzerService::init()
{
    SKIP_UNLESS_CHOSEN();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    server_name = dir->filePath(QStringLiteral("service.sock"));
    QFile file(dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x: int = 'a'\n");
}

void tst_AnalyzerService::cleanup()
{
    service.reset();
    dir.reset();
}

void tst_AnalyzerService::start_service(AnalyzerService::Settings settings)
{
    service = std::make_unique<AnalyzerService>(std::move(settings));
    QString error;
    QVERIFY2(service->listen(server_name, &error), qPrintable(error));
}

// One question, answered while this test's event loop runs the service.
QJsonObject tst_AnalyzerService::ask(const QByteArray &question, int idle_ms) const
{
    QLocalSocket socket;
    socket.connectToServer(server_name);
    if (!MachinePace::wait_for([&] { return socket.state() == QLocalSocket::ConnectedState; },
                               10000))
        return {};
    socket.write(question);
    QByteArray answer;
    (void)MachinePace::wait_for(
        [&] {
            answer += socket.readAll();
            return socket.state() == QLocalSocket::UnconnectedState;
        },
        idle_ms);
    answer += socket.readAll();
    return QJsonDocument::fromJson(answer).object();
}

bool tst_AnalyzerService::idle() const
{
    const QJsonObject now = status();
    return !now.isEmpty() && !now.value(QLatin1String("busy")).toBool(true);
}

// Waits until the service has nothing left to do, for as long as `idle_ms` lasts on an idle
// machine.
bool tst_AnalyzerService::wait_until_idle(int idle_ms) const
{
    return MachinePace::wait_for([this] { return idle(); }, idle_ms, 100);
}

// A language server grown past the limit is dropped after its answer, before the next job is
// sent to it: every warm-up round gets a server of its own, and none waits for a dropped one.
void tst_AnalyzerService::memoryLimitStrandsNoJob()
{
    AnalyzerService::Settings settings = pinned_language_server();
    settings.pool.memory_limit_kib = 1;
    start_service(settings);
    service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(180000));
    QCOMPARE(status().value(QLatin1String("language_servers")).toInt(),
             AnalyzerService::warm_up_rounds);
    QCOMPARE(status().value(QLatin1String("language_server_pid")).toInteger(), 0);
    // A question now finds no language server and is sent to the command line at once.
    const QJsonObject answer =
        ask(QJsonDocument(QJsonObject{{"root", dir->path()},
                                      {"file", dir->filePath("temp_analysis.py")},
                                      {"text", "x = 1\n"}})
                .toJson(QJsonDocument::Compact) +
            '\n');
    QCOMPARE(answer.value(QLatin1String("cold")).toBool(), true);
}

// A message length near 2^63 is not followed: the server is dropped and the service goes on.
void tst_AnalyzerService::languageServerWithAHugeLengthIsDropped()
{
#ifndef Q_OS_UNIX
    QSKIP("the stand-in is a shell command");
#else
    AnalyzerService::Settings settings = pinned_language_server();
    settings.pool.program = QStringLiteral("sh");
    settings.pool.arguments = {
        QStringLiteral("-c"),
        QStringLiteral(
            "printf 'Content-Length: 9223372036854775800\\r\\n\\r\\n{'; exec sleep 600")};
    start_service(settings);
    for (int round = 0; round < 2; ++round) {
        service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
        QVERIFY(wait_until_idle(60000));
    }
    const QJsonObject now = status();
    // Each warm-up tried a server of its own, which was dropped; after two servers in a row that
    // failed, none is tried for a while.
    QCOMPARE(now.value(QLatin1String("language_servers")).toInt(), 2);
    QCOMPARE(now.value(QLatin1String("language_server_pid")).toInteger(), 0);
#endif
}

void tst_AnalyzerService::warmUpReadsOnlyRegularFiles_data()
{
    QTest::addColumn<QString>("file");
#ifdef Q_OS_UNIX
    QTest::newRow("a device that never ends") << QStringLiteral("/dev/zero");
    QTest::newRow("a FIFO") << QStringLiteral("fifo");
#endif
    QTest::newRow("a folder") << QStringLiteral(".");
}

// A warm-up naming something other than a regular file neither crashes nor blocks the service.
void tst_AnalyzerService::warmUpReadsOnlyRegularFiles()
{
    QFETCH(QString, file);
#ifdef Q_OS_UNIX
    QCOMPARE(::mkfifo(QFile::encodeName(dir->filePath(QStringLiteral("fifo"))).constData(), 0600),
             0);
#endif
    start_service(pinned_language_server());
    const QString path = QDir(dir->path()).absoluteFilePath(file);
    const QJsonObject queued =
        ask(QJsonDocument(QJsonObject{{"warm_up", true}, {"root", dir->path()}, {"file", path}})
                .toJson(QJsonDocument::Compact) +
            '\n');
    QCOMPARE(queued.value(QLatin1String("queued")).toBool(), true);
    QVERIFY(idle());
    QCOMPARE(status().value(QLatin1String("language_servers")).toInt(), 0);
    QCOMPARE(ask("{\"stop\": true}\n").value(QLatin1String("stopped")).toBool(), true);
}

void tst_AnalyzerService::noLanguageServerForAFolderThatIsGone_data()
{
    QTest::addColumn<QJsonObject>("work");
    QTest::newRow("a warm-up") << QJsonObject{{"warm_up", true}};
    QTest::newRow("a text to prepare") << QJsonObject{{"prepare", true}, {"text", "x = 1\n"}};
}

// Work that answers nobody, for a folder that no longer exists, starts no language server and
// leaves the one that runs alone.
void tst_AnalyzerService::noLanguageServerForAFolderThatIsGone()
{
    QFETCH(QJsonObject, work);
    start_service(pinned_language_server());
    service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(120000));
    const QJsonObject before = status();
    QCOMPARE(before.value(QLatin1String("language_servers")).toInt(), 1);

    const QString gone = dir->filePath(QStringLiteral("gone"));
    work.insert(QStringLiteral("root"), gone);
    work.insert(QStringLiteral("file"), gone + QStringLiteral("/temp_analysis.py"));
    const QJsonObject queued = ask(QJsonDocument(work).toJson(QJsonDocument::Compact) + '\n');
    QCOMPARE(queued.value(QLatin1String("queued")).toBool(), true);
    QVERIFY(wait_until_idle(60000));
    const QJsonObject after = status();
    QCOMPARE(after.value(QLatin1String("language_servers")).toInt(), 1);
    QCOMPARE(after.value(QLatin1String("language_server_pid")),
             before.value(QLatin1String("language_server_pid")));
    QCOMPARE(after.value(QLatin1String("root")).toString(), dir->path());
}

// A language server that cannot start fails its job, and the service goes on answering. (On
// Windows the start fails within QProcess::start(); the pool dropped the workspace it was still
// setting up.)
void tst_AnalyzerService::languageServerThatCannotStartFailsItsJob()
{
    AnalyzerService::Settings settings = fake_language_server();
    settings.pool.program = dir->filePath(QStringLiteral("no-such-program"));
    start_service(settings);
    service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(60000));
    const QJsonObject after = status();
    QVERIFY(after.value(QLatin1String("language_servers")).toInt() >= 1);
    QCOMPARE(after.value(QLatin1String("language_servers_running")).toInt(), 0);
    const QJsonObject answer = ask(question(
        {{"root", dir->path()}, {"file", dir->filePath("temp_analysis.py")}, {"text", "x = 1\n"}}));
    QCOMPARE(answer.value(QLatin1String("cold")).toBool(), true);
}

// A question without its line break is not buffered without end, and a connection that asks
// nothing is closed.
void tst_AnalyzerService::questionsAreBounded()
{
    AnalyzerService::Settings settings = pinned_language_server();
    settings.questions.max_question_bytes = qint64(1024) * 1024;
    settings.questions.question_timeout_ms = 1000;
    start_service(settings);

    QLocalSocket endless;
    endless.connectToServer(server_name);
    QVERIFY(endless.waitForConnected(10000));
    endless.write(QByteArray(2 * settings.questions.max_question_bytes, 'x'));
    QTRY_COMPARE_WITH_TIMEOUT(endless.state(), QLocalSocket::UnconnectedState, 30000);

    QLocalSocket silent;
    silent.connectToServer(server_name);
    QVERIFY(silent.waitForConnected(10000));
    QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QLocalSocket::UnconnectedState, 30000);
    QVERIFY(idle());
}

// Many connections that ask nothing take neither the descriptors nor the socket: the service
// goes on answering, and stopping it works.
void tst_AnalyzerService::idleConnectionsAreBounded()
{
#ifndef Q_OS_UNIX
    QSKIP("lowers the descriptor limit of a Unix process");
#else
    rlimit before;
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 1024)
        QSKIP("the hard descriptor limit is too low for the connecting helper");
    rlimit lowered = before;
    lowered.rlim_cur = 256; // this process: the service
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &before); });
    start_service(pinned_language_server());

    // A helper of its own, with its limit raised again, opens 600 connections and holds them.
    QProcess holder;
    holder.start(
        QStringLiteral("python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import resource, socket, sys\n"
                        "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
                        "resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))\n"
                        "held = []\n"
                        "for i in range(600):\n"
                        "    s = socket.socket(socket.AF_UNIX)\n"
                        "    s.connect(sys.argv[1])\n"
                        "    held.append(s)\n"
                        "print('connected', flush=True)\n"
                        "sys.stdin.read()\n"),
         server_name});
    QVERIFY(holder.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return holder.canReadLine(); }, 60000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("connected"));
    QTest::qWait(500); // the service has seen them all
    QVERIFY(idle());
    QCOMPARE(ask("{\"stop\": true}\n").value(QLatin1String("stopped")).toBool(), true);
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));
#endif
}

// The runtime folder is owner-only whatever the umask.
void tst_AnalyzerService::runtimeFolderIsPrivateFromTheStart()
{
#ifndef Q_OS_UNIX
    QSKIP("Unix permissions");
#else
    const QString folder = dir->filePath(QStringLiteral("runtime/quillmere"));
    const QByteArray previous = qgetenv("QUILLMERE_ANALYZER_RUNTIME_DIR");
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(folder));
    const mode_t mask = ::umask(0);
    const ServiceLocation::Place place = ServiceLocation::prepare();
    ::umask(mask);
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", previous);
    QVERIFY2(place.ok, qPrintable(place.error));
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
#endif
}

// Without a folder named by the environment, the service's folder is the user's own: on Linux in
// the user's runtime folder, on Windows in the user's local (not roaming) application data.
void tst_AnalyzerService::runtimeFolderIsTheUsersOwn()
{
#ifdef Q_OS_WIN
    const QString users = qEnvironmentVariable("LOCALAPPDATA");
#else
    const QString users = qEnvironmentVariable("XDG_RUNTIME_DIR");
#endif
    if (users.isEmpty())
        QSKIP("the system names no folder of the user's for it here");
    const QByteArray previous = qgetenv("QUILLMERE_ANALYZER_RUNTIME_DIR");
    qunsetenv("QUILLMERE_ANALYZER_RUNTIME_DIR");
    const ServiceLocation::Place place = ServiceLocation::prepare();
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", previous);
    QVERIFY2(place.ok, qPrintable(place.error));
    QCOMPARE(
        QDir::cleanPath(place.folder).toLower(),
        QDir::cleanPath(QDir::fromNativeSeparators(users) + QStringLiteral("/quillmere-analyzer"))
            .toLower());
    QVERIFY(QFileInfo(place.folder).isDir());
    QVERIFY(QFileInfo(place.lock_file).absolutePath() == place.folder);
}

// A client that was killed but that its parent has not collected yet (a zombie) no longer uses
// the service.
void tst_AnalyzerService::endedButUncollectedProcessIsGone()
{
#ifndef Q_OS_LINUX
    QSKIP("makes a zombie process and reads its state from /proc");
#else
    QVERIFY(!ProcessState::is_gone(QCoreApplication::applicationPid()));
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0)
        ::_exit(0);
    const auto collect = qScopeGuard([child] { ::waitpid(child, nullptr, 0); });
    QTRY_VERIFY(ProcessState::is_gone(child));
    QCOMPARE(::kill(child, 0), 0); // still reached by a signal
#endif
}

// Two folders whose passes alternate keep a language server each; a caller whose environment
// finds other modules (PYTHONPATH here) gets one of its own in the same folder, and its answers.
void tst_AnalyzerService::eachRootAndEnvironmentHasALanguageServer()
{
    QTemporaryDir other;
    QVERIFY(other.isValid());
    QTemporaryDir extra;
    QVERIFY(extra.isValid());
    QFile module(extra.filePath(QStringLiteral("extmod.py")));
    QVERIFY(module.open(QIODevice::WriteOnly));
    module.write("value: int = 1\n");
    module.close();
    start_service(pinned_language_server());
    const QStringList roots = {dir->path(), other.path()};
    for (const QString &root : roots)
        service->warm_up(root, QDir(root).filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(240000));
    QCOMPARE(status().value(QLatin1String("language_servers")).toInt(), 2);

    const QString text = QStringLiteral("import extmod\nx: str = 1\n");
    for (int round = 0; round < 3; ++round) {
        for (const QString &root : roots) {
            const QJsonObject answer =
                ask(question({{"root", root},
                              {"file", QDir(root).filePath(QStringLiteral("temp_analysis.py"))},
                              {"text", text}}));
            // The module is not on this environment's search path.
            QCOMPARE(answer.value(QLatin1String("generalDiagnostics")).toArray().size(), 2);
        }
    }
    QCOMPARE(status().value(QLatin1String("language_servers")).toInt(), 2);

    // Pyright takes the search path from the interpreter, which reads PYTHONPATH.
    SKIP_WITHOUT_PROGRAM("python");
    QJsonObject environment = AnalysisEnvironment::of_this_process();
    environment.insert(QStringLiteral("PYTHONPATH"), extra.path());
    const QJsonObject elsewhere{{"root", dir->path()},
                                {"file", dir->filePath(QStringLiteral("temp_analysis.py"))},
                                {"text", text},
                                {"environment", environment}};
    QCOMPARE(ask(question(elsewhere)).value(QLatin1String("cold")).toBool(), true);
    QJsonObject warm_up = elsewhere;
    warm_up.insert(QStringLiteral("warm_up"), true);
    ask(question(warm_up));
    QVERIFY(wait_until_idle(240000));
    QCOMPARE(ask(question(elsewhere)).value(QLatin1String("generalDiagnostics")).toArray().size(),
             1);
    const QJsonObject now = status();
    QCOMPARE(now.value(QLatin1String("language_servers")).toInt(), 3);
    QCOMPARE(now.value(QLatin1String("language_servers_running")).toInt(), 3);
}

// A language server keeps its temporary files in a folder of its own in the service's folder,
// which goes when the language server ends; nothing of it is left in the system's.
void tst_AnalyzerService::languageServerTemporaryFilesGoWithIt()
{
    AnalyzerService::Settings settings = pinned_language_server();
    settings.pool.runtime_folder = dir->filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkdir(settings.pool.runtime_folder));
    // A folder that an earlier process left there may carry the same process ID (IDs are
    // reused), so only one made since counts.
    const QDir system_temp(QDir::tempPath());
    const QStringList before =
        system_temp.entryList({QStringLiteral("pyright-*")}, QDir::Dirs | QDir::Hidden);
    start_service(settings);
    service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(120000));
    const qint64 pid = status().value(QLatin1String("language_server_pid")).toInteger();
    QVERIFY(pid > 0);
    const QDir runtime(settings.pool.runtime_folder);
    const QStringList own =
        runtime.entryList({QStringLiteral("language-server-*")}, QDir::Dirs | QDir::Hidden);
    QCOMPARE(own.size(), 1);
    QCOMPARE(QDir(runtime.filePath(own.first()))
                 .entryList({QStringLiteral("pyright-*")}, QDir::Dirs)
                 .size(),
             1);
    QStringList in_system;
    const QStringList now =
        system_temp.entryList({QStringLiteral("pyright-%1-*").arg(pid)}, QDir::Dirs | QDir::Hidden);
    for (const QString &name : now) {
        if (!before.contains(name))
            in_system << name;
    }
    QCOMPARE(in_system, QStringList());
    service.reset();
    QCOMPARE(runtime.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

// Only the clients' questions keep the service running; its own work does not. Here names keep
// appearing in the folder above the project, which the language server lists (as Pyright does
// for a namespace-package import), and each sends the service to warm a new language server for
// nobody; and it warms up again and again on its own, as after any change it looks ahead for.
// The service still ends `idle_ms` after the client's last word.
void tst_AnalyzerService::onlyClientsKeepTheServiceAlive()
{
    const QDir above(dir->path());
    const QString root = dir->filePath(QStringLiteral("project"));
    const QString file = root + QStringLiteral("/main.py");
    QVERIFY(above.mkpath(root));
    AnalyzerService::Settings settings = fake_language_server();
    settings.idle_ms = 3000;
    start_service(settings);
    QSignalSpy finished(service.get(), &AnalyzerService::finished);
    const QJsonObject queued = ask(question({{"warm_up", true}, {"root", root}, {"file", file}}));
    QCOMPARE(queued.value(QLatin1String("queued")).toBool(), true);
    // A name at a time, each seen on its own (they come further apart than the service waits for
    // more changes). The bound is far past `idle_ms`, for a busy machine.
    int names = 0;
    const bool ended = QTest::qWaitFor(
        [&] {
            QTest::qWait(2 * ServerPool::look_ahead_delay_ms);
            above.mkdir(QStringLiteral("beside%1").arg(++names));
            service->warm_up(root, file);
            return !finished.isEmpty();
        },
        settings.idle_ms + 60000);
    QVERIFY2(ended,
             qPrintable(QStringLiteral("still running after %1 new names beside the project, "
                                       "having started %2 language servers")
                            .arg(names)
                            .arg(status().value(QLatin1String("language_servers")).toInt())));
}

void tst_AnalyzerService::namesBesideTheProjectMatterOnlyWhereSearched_data()
{
    QTest::addColumn<QString>("import");  // of the package "beside", to come beside the project
    QTest::addColumn<bool>("searched");   // PYTHONPATH names the folder above the project
    QTest::addColumn<bool>("new_server"); // the package counts: it is found, by a new server

    QTest::newRow("no import looks there") << "import beside" << false << false;
    QTest::newRow("a relative import reaches there") << "from .. import beside" << false << true;
    QTest::newRow("the search path names it") << "import beside" << true << true;
}

// Pyright lists the folder above the project (to see that the project is there): a package that
// appears there keeps the warm language server and its answers, as no import looks there. Where a
// relative import reaches above the project, or the caller's search path names that folder, the
// same package is one an import finds, and a new language server answers with it.
void tst_AnalyzerService::namesBesideTheProjectMatterOnlyWhereSearched()
{
    QFETCH(QString, import);
    QFETCH(bool, searched);
    QFETCH(bool, new_server);
    SKIP_WITHOUT_PROGRAM("python");
    const QDir above(dir->path());
    const QString root = above.filePath(QStringLiteral("project"));
    QVERIFY(above.mkpath(QStringLiteral("project/src/pkg")));
    QFile module(root + QStringLiteral("/src/pkg/mod.py"));
    QVERIFY(module.open(QIODevice::WriteOnly));
    module.write("def f() -> int:\n    return 1\n");
    module.close();
    start_service(pinned_language_server());
    QJsonObject environment = AnalysisEnvironment::of_this_process();
    environment.remove(QStringLiteral("PYTHONPATH"));
    if (searched)
        environment.insert(QStringLiteral("PYTHONPATH"), QDir::toNativeSeparators(above.path()));
    // A namespace-package import (no __init__.py), the import of the package to come, and one
    // error whatever comes.
    const QJsonObject pass{
        {"root", root},
        {"file", root + QStringLiteral("/temp_analysis.py")},
        {"text", QStringLiteral("from src.pkg.mod import f\n%1\nx: str = f()\n").arg(import)},
        {"environment", environment}};
    QJsonObject warm_up = pass;
    warm_up.insert(QStringLiteral("warm_up"), true);
    // The answer once a language server is warm (a cold answer is left to the command line).
    const auto warm_answer = [&] {
        QJsonObject answer = ask(question(pass));
        if (answer.value(QLatin1String("cold")).toBool()) {
            ask(question(warm_up));
            (void)wait_until_idle(240000);
            answer = ask(question(pass));
        }
        return answer;
    };
    const auto diagnostics = [](const QJsonObject &answer) {
        return answer.value(QLatin1String("generalDiagnostics")).toArray().size();
    };
    QCOMPARE(diagnostics(warm_answer()), 2); // the package cannot be found yet
    QCOMPARE(status().value(QLatin1String("language_servers")).toInt(), 1);

    QVERIFY(above.mkpath(QStringLiteral("beside")));
    QFile package(above.filePath(QStringLiteral("beside/__init__.py")));
    QVERIFY(package.open(QIODevice::WriteOnly));
    package.close();
    QVERIFY(wait_until_idle(240000));
    const QJsonObject answer = ask(question(pass));
    if (!new_server) {
        QCOMPARE(answer.value(QLatin1String("cold")).toBool(), false);
        QCOMPARE(diagnostics(answer), 2);
    } else {
        QCOMPARE(diagnostics(answer.value(QLatin1String("cold")).toBool() ? warm_answer() : answer),
                 1);
    }
    QCOMPARE(status().value(QLatin1String("language_servers")).toInt(), new_server ? 2 : 1);
}

// Passes that go round more roots than language servers are kept, each warming up a server after
// a cold answer as the launcher does: the servers that run stay for the roots that come back
// first, and no server is stopped before it has answered a question.
void tst_AnalyzerService::moreRootsThanServersStopNoneUnused()
{
    AnalyzerService::Settings settings = pinned_language_server();
    settings.pool.max_language_servers = 2;
    start_service(settings);
    const QDir top(dir->path());
    int warm_answers = 0;
    for (int round = 0; round < 3; ++round) {
        for (int r = 0; r < 3; ++r) {
            const QString root = top.filePath(QStringLiteral("root%1").arg(r));
            QVERIFY(top.mkpath(root));
            const QJsonObject pass{{"root", root},
                                   {"file", root + QStringLiteral("/temp_analysis.py")},
                                   {"text", "x: int = 'a'\n"}};
            const QJsonObject answer = ask(question(pass));
            if (answer.value(QLatin1String("cold")).toBool()) {
                QJsonObject warm_up = pass;
                warm_up.insert(QStringLiteral("warm_up"), true);
                QCOMPARE(ask(question(warm_up)).value(QLatin1String("queued")).toBool(), true);
                QVERIFY(wait_until_idle(240000));
            } else {
                QVERIFY2(answer.value(QLatin1String("generalDiagnostics")).toArray().size() == 1,
                         QJsonDocument(answer).toJson(QJsonDocument::Compact).constData());
                ++warm_answers;
            }
        }
    }
    const QJsonObject now = status();
    QCOMPARE(now.value(QLatin1String("language_servers")).toInt(),
             settings.pool.max_language_servers);
    QCOMPARE(now.value(QLatin1String("language_servers_running")).toInt(),
             settings.pool.max_language_servers);
    QCOMPARE(warm_answers,
             2 * settings.pool.max_language_servers); // the two rounds after the first
}

// Warm-ups and texts handed over by one client (an editor whose terminal goes through many
// folders) in more folders than language servers may run: at no moment do more run, while every
// one of them is at work or not. Servers of folders that have gone make room first.
void tst_AnalyzerService::oneClientsWorkInMoreFoldersKeepsToTheBound()
{
    AnalyzerService::Settings settings = fake_language_server();
    // Each check takes its time, so that the servers are at work when the next folder's comes.
    settings.pool.arguments << QStringLiteral("--answer-after-ms") << QStringLiteral("3000");
    settings.pool.max_language_servers = 3;
    start_service(settings);
    const QDir top(dir->path());
    const qint64 client = QCoreApplication::applicationPid();
    int most = 0;
    const auto count_running = [&] {
        const QJsonObject now = status();
        most = qMax(most, now.value(QLatin1String("language_servers_running")).toInt());
        return !now.isEmpty() && !now.value(QLatin1String("busy")).toBool(true);
    };
    // Each folder is made as the work comes to it: the servers read the folder above their own,
    // so that each new one needs new servers for the others too.
    const auto work_in = [&](const QString &root) {
        QVERIFY(top.mkpath(root));
        const QString file = root + QStringLiteral("/temp_analysis.py");
        ask(question({{"warm_up", true},
                      {"if_needed", true},
                      {"root", root},
                      {"file", file},
                      {"client_pid", client}}));
        ask(question({{"prepare", true},
                      {"root", root},
                      {"file", file},
                      {"text", "x = 1\n"},
                      {"client_pid", client}}));
        count_running();
    };
    for (int folder = 0; folder < 8; ++folder)
        work_in(top.filePath(QStringLiteral("folder%1").arg(folder)));
    QVERIFY(MachinePace::wait_for(count_running, 240000));
    QVERIFY2(most <= settings.pool.max_language_servers, qPrintable(QString::number(most)));
    QVERIFY(status().value(QLatin1String("language_servers")).toInt() >= 3);

    // Servers for folders that have gone make room for the folder in use, though none of those
    // has been asked a question that would keep it.
    for (int folder = 0; folder < 8; ++folder)
        QVERIFY(QDir(top.filePath(QStringLiteral("folder%1").arg(folder))).removeRecursively());
    // Windows removes a folder once nothing has it open: here once the service has closed its
    // watches of it.
    QVERIFY(MachinePace::wait_for(
        [&] {
            for (int folder = 0; folder < 8; ++folder) {
                if (QFileInfo::exists(top.filePath(QStringLiteral("folder%1").arg(folder))))
                    return false;
            }
            return true;
        },
        60000));
    const QString in_use = top.filePath(QStringLiteral("in use"));
    work_in(in_use);
    QVERIFY(MachinePace::wait_for(count_running, 240000));
    QVERIFY2(most <= settings.pool.max_language_servers, qPrintable(QString::number(most)));
    QCOMPARE(status().value(QLatin1String("root")).toString(), in_use);
}

// Texts of one file handed over while its check is under way: the check under way ends with its
// report kept, the newest text waiting replaces the older one that waited, and is checked next.
void tst_AnalyzerService::newerTextsReplaceTheWaitingOneOnly()
{
    AnalyzerService::Settings settings = fake_language_server();
    settings.pool.arguments << QStringLiteral("--answer-after-ms") << QStringLiteral("2000");
    start_service(settings);
    const QString root = dir->path();
    const QString file = dir->filePath(QStringLiteral("temp_analysis.py"));
    QCOMPARE(ask(question({{"warm_up", true}, {"root", root}, {"file", file}}))
                 .value(QLatin1String("queued"))
                 .toBool(),
             true);
    QVERIFY(wait_until_idle(240000));
    QCOMPARE(status().value(QLatin1String("prepared")).toInt(), 0);

    const auto text = [](int version) { return QStringLiteral("x = %1\n").arg(version); };
    for (int version = 1; version <= 3; ++version) {
        QCOMPARE(
            ask(question(
                    {{"prepare", true}, {"root", root}, {"file", file}, {"text", text(version)}}))
                .value(QLatin1String("queued"))
                .toBool(),
            true);
        QVERIFY(status().value(QLatin1String("busy")).toBool()); // the first is under way
    }
    QVERIFY(wait_until_idle(240000));
    QCOMPARE(status().value(QLatin1String("prepared")).toInt(), 2);
    // The kept reports answer their texts at once; the text replaced is checked when asked.
    for (const auto &[version, kept] : {std::pair{1, true}, {3, true}, {2, false}}) {
        const int before = status().value(QLatin1String("prepared_answers")).toInt();
        const QJsonObject answer =
            ask(question({{"root", root}, {"file", file}, {"text", text(version)}}));
        QVERIFY2(answer.contains(QLatin1String("generalDiagnostics")),
                 qPrintable(QJsonDocument(answer).toJson()));
        QCOMPARE(status().value(QLatin1String("prepared_answers")).toInt(), before + int(kept));
    }
}

// Each root's language server works on its own: a question for one root is answered while
// another root's language server is still busy with a large text handed over ahead of its pass.
void tst_AnalyzerService::aBigTextHoldsUpNoOtherRoot()
{
    const QDir top(dir->path());
    QVERIFY(top.mkpath(QStringLiteral("small")) && top.mkpath(QStringLiteral("big")));
    const QString small = top.filePath(QStringLiteral("small"));
    const QString big = top.filePath(QStringLiteral("big"));
    start_service(pinned_language_server());
    service->warm_up(small, small + QStringLiteral("/temp_analysis.py"));
    QVERIFY(wait_until_idle(240000));

    QString text;
    for (int i = 0; text.size() < qsizetype(2) * 1024 * 1024; ++i)
        text += QStringLiteral("value_%1: int = %1\n").arg(i);
    const QJsonObject queued = ask(question({{"prepare", true},
                                             {"root", big},
                                             {"file", big + QStringLiteral("/temp_analysis.py")},
                                             {"text", text}}));
    QCOMPARE(queued.value(QLatin1String("queued")).toBool(), true);
    QVERIFY(status().value(QLatin1String("busy")).toBool());
    const QJsonObject answer = ask(question({{"root", small},
                                             {"file", small + QStringLiteral("/temp_analysis.py")},
                                             {"text", "x: int = 'a'\n"}}));
    QCOMPARE(answer.value(QLatin1String("generalDiagnostics")).toArray().size(), 1);
    const QJsonObject now = status();
    QVERIFY2(now.value(QLatin1String("busy")).toBool() &&
                 now.value(QLatin1String("prepared")).toInt() == 0,
             "the answer waited for the large text");
    QVERIFY(wait_until_idle(240000));
    QCOMPARE(status().value(QLatin1String("prepared")).toInt(), 1);
}

void tst_AnalyzerService::tooLargeATextIsRefusedAtOnce_data()
{
    QTest::addColumn<QJsonObject>("work");
    QTest::newRow("a question") << QJsonObject();
    QTest::newRow("a text to prepare") << QJsonObject{{"prepare", true}};
}

// A text larger than the service analyses is refused at once, with the reason (the launcher then
// asks the command line), and nothing is started for it.
void tst_AnalyzerService::tooLargeATextIsRefusedAtOnce()
{
    QFETCH(QJsonObject, work);
    start_service(pinned_language_server());
    work.insert(QStringLiteral("root"), dir->path());
    work.insert(QStringLiteral("file"), dir->filePath(QStringLiteral("temp_analysis.py")));
    work.insert(QStringLiteral("text"),
                QString(int(AnalyzerService::max_source_bytes) + 1, QLatin1Char('#')));
    const QJsonObject answer = ask(question(work));
    QVERIFY2(answer.value(QLatin1String("error")).toString().contains(QLatin1String("larger")),
             QJsonDocument(answer).toJson(QJsonDocument::Compact).constData());
    const QJsonObject now = status();
    QCOMPARE(now.value(QLatin1String("busy")).toBool(), false);
    QCOMPARE(now.value(QLatin1String("language_servers")).toInt(), 0);
}

// The first diagnostic's message of an answer.
static QString first_message(const QJsonObject &answer)
{
    return answer.value(QLatin1String("generalDiagnostics"))
        .toArray()
        .first()[QLatin1String("message")]
        .toString();
}

// A module that changes after the language server read it, and that the language server then
// looks at again without reading it (a stat, as Pyright's does while it goes on working after an
// answer), is still told of: what the server found first is what it knows. The stand-in reads
// the module once and answers with its text, and is told by a signal when to look again, after
// the change and before the service looks at anything.
void tst_AnalyzerService::aChangeSeenOnlyByALaterLookIsAnnounced()
{
#ifndef Q_OS_UNIX
    QSKIP("tells the stand-in language server when to look with a signal");
#else
    const auto write = [this](const QByteArray &content) {
        QFile module(dir->filePath(QStringLiteral("dep.py")));
        QVERIFY(module.open(QIODevice::WriteOnly | QIODevice::Truncate));
        module.write(content);
    };
    write("first\n");
    AnalyzerService::Settings settings = fake_language_server();
    settings.pool.arguments << QStringLiteral("--module") << QStringLiteral("dep.py");
    settings.pool.runtime_folder = dir->filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(settings.pool.runtime_folder));
    start_service(settings);
    service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(60000));
    const QByteArray asked = question({{"root", dir->path()},
                                       {"file", dir->filePath("temp_analysis.py")},
                                       {"text", "import dep\n"}});
    QCOMPARE(first_message(ask(asked)), QStringLiteral("first\n"));

    write("second, and longer\n");
    const qint64 server = status().value(QLatin1String("language_server_pid")).toInteger();
    QVERIFY(server > 0);
    QCOMPARE(::kill(pid_t(server), SIGUSR2), 0);
    // Waited for without the event loop: the service must not look before the server has.
    const QDir runtime(settings.pool.runtime_folder);
    const auto looked_again = [&runtime] {
        for (const QString &folder : runtime.entryList({QStringLiteral("language-server-*")}))
            if (QFileInfo::exists(runtime.filePath(folder + QStringLiteral("/looked-again"))))
                return true;
        return false;
    };
    for (int waited = 0; !looked_again() && waited < 6000; ++waited)
        QThread::msleep(10);
    QVERIFY(looked_again());
    QCOMPARE(first_message(ask(asked)), QStringLiteral("second, and longer\n"));
#endif
}

// A language server whose record of what it read cannot be written whole (its folder is on a
// file system that fills up) answers nothing: the service tells why in its status and, once, in a
// cold answer, and starts no other language server for a while. Here a file size limit cuts the
// stand-in's record short while it reads the root's many modules.
void tst_AnalyzerService::aRecordThatCannotBeWrittenWholeAnswersNothingWarm()
{
#ifndef Q_OS_UNIX
    QSKIP("limits the size of a Unix process's files");
#else
    for (int i = 0; i < 400; ++i) {
        QFile module(dir->filePath(QStringLiteral("module%1.py").arg(i)));
        QVERIFY(module.open(QIODevice::WriteOnly));
        module.write("value = 1\n");
    }
    AnalyzerService::Settings settings = fake_language_server();
    settings.pool.arguments << QStringLiteral("--read-root");
    settings.pool.runtime_folder = dir->filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(settings.pool.runtime_folder));
    // Larger than the read hook, which the service writes beside the record, smaller than the
    // record. A write past the limit fails (EFBIG) rather than ending the writer.
    rlimit before;
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limited = before;
    limited.rlim_cur = rlim_t(32) * 1024;
    const auto handler = ::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto restore = qScopeGuard([&] {
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, handler);
    });
    start_service(settings);
    service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(60000));
    const QJsonObject now = status();
    QVERIFY2(now.value(QLatin1String("problem")).toString().contains(QLatin1String("reads.log")),
             qPrintable(now.value(QLatin1String("problem")).toString()));
    QCOMPARE(now.value(QLatin1String("language_servers_running")).toInt(), 0);
    const int started = now.value(QLatin1String("language_servers")).toInt();

    const QByteArray asked = question({{"root", dir->path()},
                                       {"file", dir->filePath("temp_analysis.py")},
                                       {"text", "import module399\n"}});
    const QJsonObject first = ask(asked);
    QCOMPARE(first.value(QLatin1String("cold")).toBool(), true);
    QVERIFY(first.value(QLatin1String("notice")).toString().contains(QLatin1String("reads.log")));
    const QJsonObject second = ask(asked);
    QCOMPARE(second.value(QLatin1String("cold")).toBool(), true);
    QVERIFY(!second.contains(QLatin1String("notice"))); // told once
    // Asked to warm up again at once, it starts no language server that would fail the same way.
    service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(60000));
    QCOMPARE(status().value(QLatin1String("language_servers")).toInt(), started);
#endif
}

// A warm answer that the background check finds to differ from the command line's ends its
// language server: the next question is the command line's, and a new language server is warmed
// up. When the new one differs too, the command line answers that folder for a while, and no
// language server is started for it. The stand-in language server finds no errors; the stand-in
// command line, one.
void tst_AnalyzerService::aWarmAnswerTheCommandLineDisputesEndsItsServer()
{
    QFile report(dir->filePath(QStringLiteral("report.json")));
    QVERIFY(report.open(QIODevice::WriteOnly));
    report.write(R"({"generalDiagnostics": [{"file": "temp_analysis.py", "severity": "error",
        "message": "Type mismatch", "range": {"start": {"line": 0, "character": 9},
        "end": {"line": 0, "character": 12}}}]})");
    report.close();
    AnalyzerService::Settings settings = fake_language_server();
    settings.background_check.program = PyrightLocation::node();
    settings.background_check.arguments = {QStringLiteral(FAKE_COMMAND_LINE)};
    settings.background_check.quiet_ms = 200;
    settings.background_check.interval_ms = 0;
    start_service(settings);
    const QByteArray asked = question({{"root", dir->path()},
                                       {"file", dir->filePath("temp_analysis.py")},
                                       {"text", "x: int = 'a'\n"}});
    const auto warm_answer_then_difference = [&](int differences) {
        service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
        QVERIFY(wait_until_idle(60000));
        const QJsonObject warm = ask(asked);
        QVERIFY2(warm.contains(QLatin1String("generalDiagnostics")),
                 QJsonDocument(warm).toJson().constData());
        QVERIFY(MachinePace::wait_for(
            [&] {
                return status().value(QLatin1String("background_differences")).toInt() ==
                       differences;
            },
            60000, 100));
        QCOMPARE(status().value(QLatin1String("language_servers_running")).toInt(), 0);
        QCOMPARE(ask(asked).value(QLatin1String("cold")).toBool(), true);
    };
    warm_answer_then_difference(1);
    warm_answer_then_difference(2);
    const int started = status().value(QLatin1String("language_servers")).toInt();
    service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(60000));
    QCOMPARE(status().value(QLatin1String("language_servers")).toInt(), started);
    QCOMPARE(ask(asked).value(QLatin1String("cold")).toBool(), true);
}

void tst_AnalyzerService::aServerThatStopsAnsweringIsGivenUpSoon_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("silent from the start") << QStringLiteral("silent");
    QTest::newRow("no diagnostic after initialize") << QStringLiteral("no-diagnostic");
    QTest::newRow("a header without a body") << QStringLiteral("headers-only");
    QTest::newRow("another request's id") << QStringLiteral("wrong-id");
}

// A language server that stops answering is given up within a bound learnt from its own answers
// (its "initialize", here), not the job's whole time limit; two in a row leave the folder to the
// command line, which then answers its questions at once. The bounds are shortened here; the
// time limit is the one that would strand a job.
void tst_AnalyzerService::aServerThatStopsAnsweringIsGivenUpSoon()
{
    QFETCH(QString, way);
    AnalyzerService::Settings settings = fake_language_server();
    settings.pool.arguments << QStringLiteral("--misbehave") << way;
    settings.pool.answer_limits = {2000, 60000, 4000};
    start_service(settings);
    for (int round = 0; round < 2; ++round) {
        service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
        QVERIFY(wait_until_idle(30000));
    }
    const QJsonObject now = status();
    QCOMPARE(now.value(QLatin1String("language_servers")).toInt(), 2);
    QCOMPARE(now.value(QLatin1String("language_servers_running")).toInt(), 0);
    const QJsonObject answer = ask(question(
        {{"root", dir->path()}, {"file", dir->filePath("temp_analysis.py")}, {"text", "x = 1\n"}}));
    QCOMPARE(answer.value(QLatin1String("cold")).toBool(), true);
    service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(30000));
    QCOMPARE(status().value(QLatin1String("language_servers")).toInt(), 2);
}

// An answer of the wrong shape ({"items": "not an array"}) is a failure of the language server,
// not a report without diagnostics: the question gets an error, and the launcher the command line.
void tst_AnalyzerService::aReportOfTheWrongShapeIsAFailure()
{
    AnalyzerService::Settings settings = fake_language_server();
    settings.pool.arguments << QStringLiteral("--misbehave") << QStringLiteral("malformed")
                            << QStringLiteral("--misbehave-when") << QStringLiteral("MARK");
    start_service(settings);
    service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(60000));
    const QJsonObject answer = ask(question({{"root", dir->path()},
                                             {"file", dir->filePath("temp_analysis.py")},
                                             {"text", "x = 1  # MARK\n"}}));
    QVERIFY2(answer.value(QLatin1String("error")).toString().contains(QLatin1String("not a list")),
             QJsonDocument(answer).toJson().constData());
    QVERIFY(!answer.contains(QLatin1String("generalDiagnostics")));
    QCOMPARE(status().value(QLatin1String("language_servers_running")).toInt(), 0);
}

// A question that takes over the preparation of its text counts as answered from a preparation
// only once it is answered so: not when the preparation fails.
void tst_AnalyzerService::aTakeOverCountsOnceAnswered()
{
    AnalyzerService::Settings settings = fake_language_server();
    settings.pool.arguments << QStringLiteral("--answer-after-ms") << QStringLiteral("500")
                            << QStringLiteral("--misbehave") << QStringLiteral("malformed")
                            << QStringLiteral("--misbehave-when") << QStringLiteral("MARK");
    start_service(settings);
    service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(60000));
    const QString text = QStringLiteral("x = 1  # MARK\n");
    service->prepare(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")), text, {});
    QVERIFY(status().value(QLatin1String("busy")).toBool()); // the preparation is under way
    const QJsonObject answer = ask(question(
        {{"root", dir->path()}, {"file", dir->filePath("temp_analysis.py")}, {"text", text}}));
    QVERIFY(answer.contains(QLatin1String("error")));
    QCOMPARE(status().value(QLatin1String("prepared_answers")).toInt(), 0);
}

// A FIFO that appears where a language server looked for a module (mkfifo pipe.py after "import
// pipe" found nothing) is looked at without opening it, by the service and by the language
// server's read hook: both go on answering. Should anything open it, a writer lets it go after a
// while, long after the answer asked for here was due.
void tst_AnalyzerService::aFifoHoldsUpNothing()
{
#ifndef Q_OS_UNIX
    QSKIP("makes a FIFO");
#else
    AnalyzerService::Settings settings = fake_language_server();
    settings.pool.arguments << QStringLiteral("--probe") << QStringLiteral("pipe.py");
    start_service(settings);
    service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(60000));
    const QString fifo = dir->filePath(QStringLiteral("pipe.py"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess writer;
    writer.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("sleep 60; : > \"$0\""), fifo});
    QVERIFY(writer.waitForStarted());
    const auto stop_writer = qScopeGuard([&] {
        writer.kill();
        writer.waitForFinished();
    });
    QTest::qWait(2 * ServerPool::look_ahead_delay_ms); // the folder's change is looked at
    const QJsonObject answer = ask(question({{"root", dir->path()},
                                             {"file", dir->filePath("temp_analysis.py")},
                                             {"text", "import pipe\n"}}),
                                   20000);
    QVERIFY2(!answer.isEmpty(), "the service did not answer");
    QVERIFY(writer.state() == QProcess::Running); // nobody was let go by the writer
#endif
}

// A language server with nothing to do for a while rests: it is dropped, and the next text handed
// over starts one again.
void tst_AnalyzerService::aServerWithNothingToDoRests()
{
    AnalyzerService::Settings settings = fake_language_server();
    settings.rest_after_ms = 1000;
    start_service(settings);
    service->warm_up(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(wait_until_idle(60000));
    QVERIFY(MachinePace::wait_for(
        [this] { return status().value(QLatin1String("language_servers_running")).toInt() == 0; },
        30000, 100));
    service->prepare(dir->path(), dir->filePath(QStringLiteral("temp_analysis.py")),
                     QStringLiteral("x = 2\n"), {});
    QVERIFY(wait_until_idle(60000));
    QCOMPARE(status().value(QLatin1String("language_servers")).toInt(), 2);
}

QTEST_GUILESS_MAIN(tst_AnalyzerService)
#include "tst_analyzerservice.moc"
