#include "chosencases.h"
#include "machinepace.h"
#include "requiredprogram.h"
#include "temporaryworkingdirectory.h"
#include "warmservice.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QVersionNumber>

#ifdef Q_OS_UNIX
#include <csignal>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

// The warm analyzer against the pinned Pyright command line, both real. The launcher runs with a
// private service folder of this test's own, and the service is stopped when the test ends.
class tst_WarmAnalyzer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void sameReportAsCommandLine_data();
    void sameReportAsCommandLine();
    void editedSiblingModule();
    void addedAndRemovedSiblingModule();
    void editedConfiguration();
    void fallbackWhenServiceUnreachable();
    void recoversAfterServiceIsKilled();
    void serviceEndsWhenItsFolderGoes();
    void somethingInTheSocketsPlaceIsTold();
    void killedInTheMiddleOfAPass();
    void clientGoneInTheMiddleOfAQuestion();
    void stoppedCommandLineLeavesNoTemporaryFiles();
    void twoClientsAtOnce();
    void serviceIsPrivate();
    void serviceLetsGoOfLauncherStreams();
    void stopRightAfterTheFirstPass();
    void stopEndsAServiceThatDoesNotAnswer();
    void followsWhatTheFileReaches();
    void warmInAFolderOfManyEntries();
    void shellUseLeavesNothingOpen();
    void everyChangeReachesTheNextPass();
    void versionManagerSwitch();
    void otherCallsAreTheCommandLines_data();
    void otherCallsAreTheCommandLines();
    void helpPrintsOwnUsage_data();
    void helpPrintsOwnUsage();

private:
    struct Run
    {
        QByteArray output;
        int exit_code = -1;
        QByteArray errors;
    };
    static Run run(const QString &program, const QStringList &arguments);
    static QJsonArray diagnostics(const QByteArray &report);
    static QJsonObject status();
    void write_file(const QString &name, const QByteArray &content) const;
    void change_then_compare(const char *what, const std::function<void()> &change) const;
    QJsonArray command_line() const;
    QJsonArray warm() const;
    void wait_until_warm() const;
    void compare_warm_with_command_line() const;

    QTemporaryDir runtime_dir;
    std::unique_ptr<TemporaryWorkingDirectory> dir;
};

static const QString launcher = QStringLiteral(LAUNCHER);
static const QString command_line_program = QStringLiteral(PYRIGHT_CLI);
static const QStringList analyzer_arguments = {QStringLiteral("temp_analysis.py"),
                                               QStringLiteral("--outputjson")};

void tst_WarmAnalyzer::initTestCase()
{
    QVERIFY(runtime_dir.isValid());
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(runtime_dir.filePath("service")));
}

void tst_WarmAnalyzer::cleanupTestCase()
{
    run(launcher, {QStringLiteral("--stop")});
    QCOMPARE(run(launcher, {QStringLiteral("--status")}).exit_code, 1); // nothing left running
}

void tst_WarmAnalyzer::init()
{
    SKIP_UNLESS_CHOSEN();
    dir = std::make_unique<TemporaryWorkingDirectory>();
    QVERIFY(dir->isValid());
}

void tst_WarmAnalyzer::cleanup()
{
    dir.reset();
}

// The largest file, in KiB, that the programs run() starts may write, and what they start (a
// service among them); 0 for no limit. A write past it fails, as on a full disk.
static int file_size_limit_kib = 0;

tst_WarmAnalyzer::Run tst_WarmAnalyzer::run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    if (file_size_limit_kib > 0) {
        // The shell's limit counts blocks of 512 bytes; a write past it fails with EFBIG rather
        // than ending the writer.
        process.start(QStringLiteral("/bin/sh"),
                      QStringList{QStringLiteral("-c"),
                                  QStringLiteral("trap '' XFSZ; ulimit -f %1; exec \"$0\" \"$@\"")
                                      .arg(file_size_limit_kib * 2),
                                  program} +
                          arguments);
    } else {
        process.start(program, arguments);
    }
    process.waitForFinished(120000);
    return {process.readAllStandardOutput(), process.exitCode(), process.readAllStandardError()};
}

QJsonArray tst_WarmAnalyzer::diagnostics(const QByteArray &report)
{
    return QJsonDocument::fromJson(report)[QLatin1String("generalDiagnostics")].toArray();
}

QJsonObject tst_WarmAnalyzer::status()
{
    return WarmService::status(launcher);
}

void tst_WarmAnalyzer::write_file(const QString &name, const QByteArray &content) const
{
    QVERIFY(QDir().mkpath(QFileInfo(dir->filePath(name)).path()));
    QFile file(dir->filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QJsonArray tst_WarmAnalyzer::command_line() const
{
    return diagnostics(run(command_line_program, analyzer_arguments).output);
}

QJsonArray tst_WarmAnalyzer::warm() const
{
    return diagnostics(run(launcher, analyzer_arguments).output);
}

// Runs passes until one is answered by the service in this directory (the first pass of all
// starts the service and is answered by the command line).
void tst_WarmAnalyzer::wait_until_warm() const
{
    QVERIFY2(WarmService::wait_until_warm(launcher, [this] { warm(); }),
             "the service never answered");
}

// One warm pass, which must come from the service and equal the command line's report.
void tst_WarmAnalyzer::compare_warm_with_command_line() const
{
    const int before = status().value(QLatin1String("answers")).toInt();
    const QJsonArray from_service = warm();
    QCOMPARE(status().value(QLatin1String("answers")).toInt(), before + 1);
    QCOMPARE(from_service, command_line());
}

static QByteArray standard_library_module(int lines)
{
    return WarmService::standard_library_module(QStringLiteral("difflib"), lines);
}

void tst_WarmAnalyzer::sameReportAsCommandLine_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::newRow("clean") << QByteArray("def twice(x: int) -> int:\n    return 2 * x\n");
    QTest::newRow("type errors") << QByteArray(
        "x: int = 'a'\nprint(undefined_name)\n\ndef f(a: str) -> int:\n"
        "    return a\n\nf(1)\nimport os\nos.no_such_thing\n");
    QTest::newRow("syntax error at the end") << QByteArray("def f():\n    return (1,\n");
    QTest::newRow("500 lines of the standard library") << standard_library_module(500);
}

void tst_WarmAnalyzer::sameReportAsCommandLine()
{
    QFETCH(QByteArray, source);
    if (source.isEmpty()) // the standard library's module is read where Python tells
        SKIP_WITHOUT_PROGRAM("python");
    QVERIFY(!source.isEmpty());
    write_file(QStringLiteral("temp_analysis.py"), source);
    const QJsonArray expected = command_line();
    QCOMPARE(warm(), expected); // the first pass here, whoever answers it
    wait_until_warm();
    compare_warm_with_command_line();
    QVERIFY(!expected.isEmpty() || QTest::currentDataTag() == QLatin1String("clean"));
}

void tst_WarmAnalyzer::editedSiblingModule()
{
    write_file(QStringLiteral("helper.py"), "value = 1\n");
    write_file(QStringLiteral("temp_analysis.py"), "from helper import value\nx: int = value\n");
    wait_until_warm();
    compare_warm_with_command_line();
    QVERIFY(command_line().isEmpty());

    for (const QByteArray &helper : {QByteArray("value = '1'\n"), QByteArray("value = 2\n")}) {
        write_file(QStringLiteral("helper.py"), helper);
#ifdef Q_OS_WIN
        // There an edited module costs a new language server: the first pass may be the
        // command line's, the next is warm again.
        QCOMPARE(warm(), command_line());
        wait_until_warm();
#endif
        compare_warm_with_command_line();
        QCOMPARE(warm().size(), helper.contains('\'') ? 1 : 0);
    }
}

// A module added to the folder or removed from it is announced to the language server, which
// stays warm: the same language server answers, with the command line's report (on Windows, a
// new one does).
void tst_WarmAnalyzer::addedAndRemovedSiblingModule()
{
    write_file(QStringLiteral("temp_analysis.py"), "from helper import value\nx: int = value\n");
    wait_until_warm();
    compare_warm_with_command_line();
    QCOMPARE(command_line().size(), 1); // the import is not resolved
    const auto count = [](const char *name) { return status().value(QLatin1String(name)).toInt(); };
    const int servers = count("language_servers");

    for (const bool present : {true, false, true}) {
        const int answers = count("answers");
        if (present)
            write_file(QStringLiteral("helper.py"), "value = 1\n");
        else
            QVERIFY(QFile::remove(dir->filePath(QStringLiteral("helper.py"))));
#ifdef Q_OS_WIN
        // There a module added or removed costs a new language server: the first pass may be
        // the command line's, the next is warm again.
        QCOMPARE(warm(), command_line());
        wait_until_warm();
        compare_warm_with_command_line();
        QCOMPARE(warm().size(), present ? 0 : 1);
        Q_UNUSED(answers);
    }
    QVERIFY(count("language_servers") > servers);
#else
        const QJsonArray warm_report = warm();
        QCOMPARE(warm_report, command_line());
        QCOMPARE(warm_report.size(), present ? 0 : 1);
        QCOMPARE(count("answers"), answers + 1);
    }
    QCOMPARE(count("language_servers"), servers);
#endif
}

void tst_WarmAnalyzer::editedConfiguration()
{
    write_file(QStringLiteral("temp_analysis.py"), "def f(x):\n    return x\n");
    wait_until_warm();
    compare_warm_with_command_line();
    const int relaxed = warm().size();

    // A new configuration needs a new language server: the command line answers the first pass.
    write_file(QStringLiteral("pyrightconfig.json"), "{\"typeCheckingMode\": \"strict\"}\n");
    QCOMPARE(warm(), command_line());
    // Meanwhile the service warms a new language server up by itself, ready for the next pass.
    QVERIFY(MachinePace::wait_for([] { return WarmService::idle_here(launcher); }, 60000, 250));
    compare_warm_with_command_line();
    QVERIFY(warm().size() > relaxed);

    write_file(QStringLiteral("pyrightconfig.json"), "{\"typeCheckingMode\": \"basic\"}\n");
    QCOMPARE(warm(), command_line());
    wait_until_warm();
    compare_warm_with_command_line();
    QCOMPARE(warm().size(), relaxed);
}

void tst_WarmAnalyzer::fallbackWhenServiceUnreachable()
{
    write_file(QStringLiteral("temp_analysis.py"), "x: int = 'a'\n");
    write_file(QStringLiteral("not-a-folder"), "");
    const QByteArray runtime = qgetenv("QUILLMERE_ANALYZER_RUNTIME_DIR");
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(dir->filePath("not-a-folder/x")));
    const Run fallback = run(launcher, analyzer_arguments);
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", runtime);

    QCOMPARE(fallback.exit_code, 1);
    QCOMPARE(diagnostics(fallback.output).size(), 1);
    QCOMPARE(diagnostics(fallback.output), command_line());
}

void tst_WarmAnalyzer::recoversAfterServiceIsKilled()
{
#ifndef Q_OS_UNIX
    QSKIP("kills the service with a Unix signal");
#else
    write_file(QStringLiteral("temp_analysis.py"), "print(undefined_name)\n");
    wait_until_warm();
    const qint64 pid = status().value(QLatin1String("service_pid")).toInteger();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0); // leaves its socket file behind
    QTRY_VERIFY(status().isEmpty());

    QCOMPARE(warm(), command_line()); // answered by the command line, and a new service started
    wait_until_warm();
    QVERIFY(status().value(QLatin1String("service_pid")).toInteger() != pid);
    compare_warm_with_command_line();
#endif
}

// A service whose folder is removed (by the user, by a clean-up of the runtime folder) can be
// reached by nobody: it ends, and the next pass starts a new one in a new folder.
void tst_WarmAnalyzer::serviceEndsWhenItsFolderGoes()
{
#ifndef Q_OS_UNIX
    QSKIP("removes the folder that holds the service's socket");
#else
    write_file(QStringLiteral("temp_analysis.py"), "print(undefined_name)\n");
    wait_until_warm();
    const qint64 pid = status().value(QLatin1String("service_pid")).toInteger();
    QVERIFY(pid > 0);
    QVERIFY(QDir(runtime_dir.filePath(QStringLiteral("service"))).removeRecursively());
    QVERIFY(MachinePace::wait_for([pid] { return ::kill(pid_t(pid), 0) != 0; }, 30000, 100));
    QCOMPARE(warm(), command_line()); // answered by the command line, and a new service started
    wait_until_warm();
    compare_warm_with_command_line();
#endif
}

// Something that is no socket where the service keeps its socket (a folder made there) keeps every
// service from listening: the pass is the command line's, and says why on standard error, for
// the IDE to show.
void tst_WarmAnalyzer::somethingInTheSocketsPlaceIsTold()
{
#ifndef Q_OS_UNIX
    QSKIP("the service's socket is a named pipe on Windows");
#else
    const QByteArray shared = qgetenv("QUILLMERE_ANALYZER_RUNTIME_DIR");
    const QString own = dir->filePath(QStringLiteral("own-service"));
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(own));
    const auto restore = qScopeGuard([&] {
        run(launcher, {QStringLiteral("--stop")});
        qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", shared);
    });
    QVERIFY(QDir().mkdir(own,
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QVERIFY(QDir().mkdir(own + QStringLiteral("/service.sock")));
    write_file(QStringLiteral("temp_analysis.py"), "print(undefined_name)\n");
    for (int pass = 0; pass < 2; ++pass) {
        const Run told = run(launcher, analyzer_arguments);
        QCOMPARE(diagnostics(told.output), command_line());
        QVERIFY2(told.errors.contains("quillmere-analyzer: warm checks are off: " +
                                      QFile::encodeName(own) + "/service.sock"),
                 told.errors.constData());
    }
#endif
}

void tst_WarmAnalyzer::killedInTheMiddleOfAPass()
{
#ifndef Q_OS_UNIX
    QSKIP("kills the service with a Unix signal");
#else
    write_file(QStringLiteral("temp_analysis.py"), standard_library_module(2000));
    wait_until_warm();
    const qint64 pid = status().value(QLatin1String("service_pid")).toInteger();
    write_file(QStringLiteral("temp_analysis.py"),
               standard_library_module(2000) + "\nx: int = ''\n");

    QProcess pass;
    pass.setStandardErrorFile(QProcess::nullDevice());
    pass.start(launcher, analyzer_arguments);
    QVERIFY(pass.waitForStarted());
    QTest::qWait(100);
    QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
    QVERIFY(pass.waitForFinished(120000));
    QCOMPARE(diagnostics(pass.readAllStandardOutput()), command_line());
#endif
}

// The IDE kills the launcher when the user's input ends a pass, whatever the launcher is doing:
// the service is left neither waiting nor broken, and answers the next questions as the command
// line does.
void tst_WarmAnalyzer::clientGoneInTheMiddleOfAQuestion()
{
    const QByteArray module = standard_library_module(2000);
    write_file(QStringLiteral("temp_analysis.py"), module);
    wait_until_warm();
    int killed_while_busy = 0;
    for (int round = 0; round < 3; ++round) {
        write_file(QStringLiteral("temp_analysis.py"),
                   module + "\nx" + QByteArray::number(round) + ": int = ''\n");
        QProcess pass;
        pass.setStandardOutputFile(QProcess::nullDevice());
        pass.setStandardErrorFile(QProcess::nullDevice());
        pass.start(launcher, analyzer_arguments);
        QVERIFY(pass.waitForStarted());
        // Gone once the service works on its question, or at once if it has answered already.
        QElapsedTimer waited;
        waited.start();
        while (pass.state() == QProcess::Running && waited.elapsed() < 120000 &&
               !status().value(QLatin1String("busy")).toBool())
            QTest::qWait(10);
        if (pass.state() == QProcess::Running)
            ++killed_while_busy;
        pass.kill();
        QVERIFY(pass.waitForFinished());
    }
    QVERIFY(killed_while_busy > 0);
    compare_warm_with_command_line();
    write_file(QStringLiteral("temp_analysis.py"), module + "\ny: str = 1\n");
    compare_warm_with_command_line();
}

// A pass stopped while the command line answers it (the window's time limit, or the window
// closing) is killed with its process group. The command line's temporary files are in a folder
// of the service's, never in the system's, and the next pass removes what the killed one left.
void tst_WarmAnalyzer::stoppedCommandLineLeavesNoTemporaryFiles()
{
#ifndef Q_OS_UNIX
    QSKIP("stops the pass with a Unix signal to its process group");
#else
    write_file(QStringLiteral("temp_analysis.py"), standard_library_module(2000));
    run(launcher, {QStringLiteral("--stop")}); // so that the command line answers
    QTemporaryDir system_temporary;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), system_temporary.path());
    const QDir service(QString::fromLocal8Bit(qgetenv("QUILLMERE_ANALYZER_RUNTIME_DIR")));
    const auto left_by_command_line = [&service] {
        return service.entryList({QStringLiteral("command-line-*")}, QDir::Dirs);
    };
    const auto in_use = [&service, &left_by_command_line] {
        const QStringList folders = left_by_command_line();
        return folders.size() == 1 && !QDir(service.filePath(folders.first()))
                                           .entryList({QStringLiteral("pyright-*")}, QDir::Dirs)
                                           .isEmpty();
    };

    QProcess pass;
    pass.setProcessEnvironment(environment);
    pass.setStandardOutputFile(QProcess::nullDevice());
    pass.setStandardErrorFile(QProcess::nullDevice());
    pass.setChildProcessModifier([] { ::setsid(); });
    pass.start(launcher, analyzer_arguments);
    QVERIFY(pass.waitForStarted());
    QVERIFY(MachinePace::wait_for(in_use, 60000));
    QCOMPARE(::kill(-pid_t(pass.processId()), SIGKILL), 0);
    QVERIFY(pass.waitForFinished());
    QCOMPARE(pass.exitStatus(), QProcess::CrashExit);
    QCOMPARE(left_by_command_line().size(), 1);

    QProcess next;
    next.setProcessEnvironment(environment);
    next.setStandardErrorFile(QProcess::nullDevice());
    next.start(launcher, analyzer_arguments);
    QVERIFY(next.waitForFinished(120000));
    QCOMPARE(diagnostics(next.readAllStandardOutput()), command_line());
    QCOMPARE(left_by_command_line(), QStringList());
    QCOMPARE(QDir(system_temporary.path())
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    run(launcher, {QStringLiteral("--stop")}); // it was started with that temporary folder
#endif
}

void tst_WarmAnalyzer::twoClientsAtOnce()
{
    write_file(QStringLiteral("temp_analysis.py"), "x: int = 'a'\n");
    wait_until_warm();
    QTemporaryDir other;
    QFile other_file(other.filePath(QStringLiteral("temp_analysis.py")));
    QVERIFY(other_file.open(QIODevice::WriteOnly));
    other_file.write("def f() -> str:\n    return 1\n\nprint(nothing)\n");
    other_file.close();
    // One client in each directory, and a second one in this directory.
    const QStringList folders = {dir->path(), other.path(), dir->path()};

    QList<QProcess *> passes;
    for (const QString &folder : folders) {
        auto *pass = new QProcess(this);
        pass->setWorkingDirectory(folder);
        pass->setStandardErrorFile(QProcess::nullDevice());
        pass->start(launcher, analyzer_arguments);
        passes.append(pass);
    }
    for (int i = 0; i < folders.size(); ++i) {
        QVERIFY(passes.at(i)->waitForFinished(120000));
        const QJsonArray answer = diagnostics(passes.at(i)->readAllStandardOutput());
        QVERIFY(QDir::setCurrent(folders.at(i)));
        QCOMPARE(answer, command_line());
        // The same file, named as the command line names it (on Windows, another form of it).
        const QString file = answer.first()[QLatin1String("file")].toString();
        QVERIFY2(QFileInfo(file) ==
                     QFileInfo(QDir(folders.at(i)).filePath(QStringLiteral("temp_analysis.py"))),
                 qPrintable(file));
        delete passes.at(i);
    }
}

void tst_WarmAnalyzer::serviceIsPrivate()
{
#ifndef Q_OS_UNIX
    QSKIP("Unix permissions (on Windows the folder is in the user's local application data and "
          "the named pipe admits the user only)");
#endif
    write_file(QStringLiteral("temp_analysis.py"), "x = 1\n");
    wait_until_warm();
    const QString folder = QString::fromLocal8Bit(qgetenv("QUILLMERE_ANALYZER_RUNTIME_DIR"));
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    QCOMPARE(QFileInfo(folder).permissions() & others, QFileDevice::Permissions());
#ifdef Q_OS_UNIX
    const QFileInfo socket(folder + QStringLiteral("/service.sock"));
    QVERIFY(socket.exists());
    QCOMPARE(socket.permissions() & others, QFileDevice::Permissions());
#endif

    // A folder that others may enter is refused: the launcher answers with the command line.
    const QString open_folder = dir->filePath(QStringLiteral("open"));
    QVERIFY(QDir().mkdir(open_folder));
    QVERIFY(QFile::setPermissions(open_folder, QFileInfo(open_folder).permissions() | others));
    const QByteArray runtime = qgetenv("QUILLMERE_ANALYZER_RUNTIME_DIR");
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(open_folder));
    QCOMPARE(warm(), command_line());
    QTest::qWait(2000); // time enough for a service to start, were one started
    const bool service_started = run(launcher, {QStringLiteral("--status")}).exit_code == 0;
    run(launcher, {QStringLiteral("--stop")});
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", runtime);
    QVERIFY(!service_started);
    QCOMPARE(QDir(open_folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void tst_WarmAnalyzer::serviceLetsGoOfLauncherStreams()
{
    run(launcher, {QStringLiteral("--stop")});
    write_file(QStringLiteral("temp_analysis.py"), "x = 1\n");
#ifdef Q_OS_UNIX
    // The first pass starts the service; "cat" ends only when every writer of the pipe is gone.
    QProcess pipeline;
    pipeline.start(QStringLiteral("sh"),
                   {QStringLiteral("-c"),
                    QStringLiteral("'%1' temp_analysis.py --outputjson 2>&1 | cat").arg(launcher)});
    QVERIFY(pipeline.waitForFinished(60000));
    const QJsonObject report = QJsonDocument::fromJson(pipeline.readAllStandardOutput()).object();
    QVERIFY(report.contains(QLatin1String("generalDiagnostics")));
#elif defined(Q_OS_WIN)
    // The first pass starts the service. Its output goes to a pipe whose only other writer is the
    // launcher: once the launcher has ended, the pipe is broken unless the service holds it too.
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    QVERIFY(CreatePipe(&read_end, &write_end, &inheritable, 1 << 20));
    const auto close_read_end = qScopeGuard([read_end] { CloseHandle(read_end); });
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    QProcess pass;
    pass.setCreateProcessArgumentsModifier(
        [write_end](QProcess::CreateProcessArguments *arguments) {
            arguments->startupInfo->dwFlags |= STARTF_USESTDHANDLES;
            arguments->startupInfo->hStdOutput = write_end;
            arguments->startupInfo->hStdError = write_end;
        });
    pass.start(launcher, analyzer_arguments);
    const bool started = pass.waitForStarted(60000);
    CloseHandle(write_end);
    QVERIFY(started);
    QVERIFY(pass.waitForFinished(120000));
    QByteArray output;
    const auto broken = [&] {
        DWORD waiting = 0;
        if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &waiting, nullptr))
            return GetLastError() == ERROR_BROKEN_PIPE;
        QByteArray chunk(qsizetype(waiting), Qt::Uninitialized);
        DWORD read = 0;
        if (waiting > 0 && ReadFile(read_end, chunk.data(), waiting, &read, nullptr))
            output += chunk.left(qsizetype(read));
        return false;
    };
    QVERIFY(MachinePace::wait_for(broken, 10000));
    QVERIFY(QJsonDocument::fromJson(output).object().contains(QLatin1String("generalDiagnostics")));
#endif
    // the service did start
    QVERIFY(MachinePace::wait_for([] { return !status().isEmpty(); }, 20000, 250));
}

void tst_WarmAnalyzer::stopRightAfterTheFirstPass()
{
    run(launcher, {QStringLiteral("--stop")});
    write_file(QStringLiteral("temp_analysis.py"), "x = 1\n");
    QCOMPARE(run(launcher, analyzer_arguments).exit_code, 0); // starts the service
    // The launcher is done only once the service it started listens, so a stop finds it.
    QCOMPARE(run(launcher, {QStringLiteral("--stop")}).exit_code, 0);
    QTest::qWait(1000); // a service still starting up would be listening by now
    QVERIFY(status().isEmpty());
}

void tst_WarmAnalyzer::stopEndsAServiceThatDoesNotAnswer()
{
#ifndef Q_OS_UNIX
    QSKIP("halts the service with a Unix signal");
#else
    write_file(QStringLiteral("temp_analysis.py"), "x = 1\n");
    wait_until_warm();
    const qint64 pid = status().value(QLatin1String("service_pid")).toInteger();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0); // holds its lock and its socket, answers nothing
    QCOMPARE(run(launcher, {QStringLiteral("--stop")}).exit_code, 0);
    // Gone, or a zombie its parent has not collected yet.
    const auto gone = [pid] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        return ::kill(pid_t(pid), 0) != 0 ||
               (stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z "));
    };
    QTRY_VERIFY(gone());
    QCOMPARE(warm(), command_line()); // and a new service can start
#endif
}

// Waits until the service is warm here, makes the change, and compares the next pass with the
// command line's report, which must differ from the one before the change.
void tst_WarmAnalyzer::change_then_compare(const char *what,
                                           const std::function<void()> &change) const
{
    if (QTest::currentTestFailed())
        return;
    QVERIFY(MachinePace::wait_for([] { return WarmService::idle_here(launcher); }, 120000, 250));
    wait_until_warm();
    const QJsonArray before = warm();
    change();
    const QJsonArray expected = command_line();
    QVERIFY2(expected != before, what); // the change is one the report shows
    const QJsonArray got = warm();
    QVERIFY2(
        got == expected,
        qPrintable(QStringLiteral("%1: %2 instead of %3")
                       .arg(QLatin1String(what), QJsonDocument(got).toJson(QJsonDocument::Compact),
                            QJsonDocument(expected).toJson(QJsonDocument::Compact))));
}

// Each change to what the command line would read for the analysed file reaches the next pass:
// a package installed into the interpreter's site-packages, a compiled module appearing next to
// its stub, an empty folder (a namespace package), a configuration appearing in a parent folder
// (which also makes it the project's root, where a local stub's missing source goes unreported),
// a module replaced by one of the same size and time, and modules reached through extraPaths
// outside the root, through a package that is a symbolic link and inside a hidden folder. One
// service and one working directory for all, one change after another.
void tst_WarmAnalyzer::followsWhatTheFileReaches()
{
#ifndef Q_OS_UNIX
    QSKIP("uses symbolic links and the user's site-packages of a Unix Python");
#else
    // A site-packages folder of this test's own: the user's, moved by PYTHONUSERBASE, which the
    // service (started afresh) and the command line both get from this process.
    run(launcher, {QStringLiteral("--stop")});
    const WarmService::UserSite user_site(dir->filePath(QStringLiteral("userbase")));
    const auto restore = qScopeGuard([&] { run(launcher, {QStringLiteral("--stop")}); });
    const QString site_packages = user_site.path();
    QVERIFY(site_packages.startsWith(dir->filePath(QStringLiteral("userbase"))));

    // The working directory is "work"; its parent is the test's folder.
    write_file(QStringLiteral("work/helper.py"), "value = 12\n");
    write_file(QStringLiteral("outside/ext.py"), "ext_value = 1\n");
    write_file(QStringLiteral("elsewhere/linkedpkg/__init__.py"), "");
    write_file(QStringLiteral("elsewhere/linkedpkg/mod.py"), "link_value = 1\n");
    write_file(QStringLiteral("work/.hidden/hid.py"), "hid_value = 1\n");
    write_file(QStringLiteral("work/native.pyi"), "def f() -> int: ...\n"); // a stub, no source
    QVERIFY(QFile::link(dir->filePath(QStringLiteral("elsewhere/linkedpkg")),
                        dir->filePath(QStringLiteral("work/linked"))));
    write_file(QStringLiteral("work/temp_analysis.py"),
               "import fancypkg\nimport nspkg\nimport native\nfrom helper import value\n"
               "from ext import ext_value\nfrom linked.mod import link_value\n"
               "from hid import hid_value\n"
               "a: int = value\nb: int = ext_value\nc: int = link_value\nd: int = hid_value\n");
    QVERIFY(QDir::setCurrent(dir->filePath(QStringLiteral("work"))));
    QCOMPARE(warm(), command_line()); // starts the service

    change_then_compare("pip install", [&] {
        write_file(QDir(dir->path()).relativeFilePath(site_packages + "/fancypkg/__init__.py"),
                   "def f() -> int: ...\n");
        QVERIFY(QDir().mkpath(site_packages + "/fancypkg-1.0.dist-info"));
    });
    change_then_compare("a compiled module", [&] {
        write_file(QStringLiteral("work/native.cpython-311-x86_64-linux-gnu.so"), "\x7f"
                                                                                  "ELF");
    });
    change_then_compare("a namespace package", [&] {
        QVERIFY(QDir().mkpath(dir->filePath(QStringLiteral("work/nspkg"))));
    });
    change_then_compare("a configuration in the parent folder", [&] {
        write_file(QStringLiteral("pyrightconfig.json"),
                   "{\"extraPaths\": [\"outside\", \"work/.hidden\"]}\n");
    });
    change_then_compare("cp -p", [&] {
        const QString helper = dir->filePath(QStringLiteral("work/helper.py"));
        const QDateTime modified = QFileInfo(helper).lastModified();
        write_file(QStringLiteral("work/helper.py"), "value ='1'\n");
        QFile file(helper);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
    });
    change_then_compare("extraPaths outside the root",
                        [&] { write_file(QStringLiteral("outside/ext.py"), "ext_value = '1'\n"); });
    change_then_compare("a package that is a symbolic link", [&] {
        write_file(QStringLiteral("elsewhere/linkedpkg/mod.py"), "link_value = '1'\n");
    });
    change_then_compare("a hidden folder", [&] {
        write_file(QStringLiteral("work/.hidden/hid.py"), "hid_value = '1'\n");
    });
#endif
}

// In a folder of more entries than the service would ever walk (a home folder), passes are warm
// like anywhere else.
void tst_WarmAnalyzer::warmInAFolderOfManyEntries()
{
    for (int i = 0; i < 20500; ++i) {
        QFile file(dir->filePath(QStringLiteral("note%1.txt").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    write_file(QStringLiteral("helper.py"), "value = 1\n");
    write_file(QStringLiteral("temp_analysis.py"), "from helper import value\nx: str = value\n");
    wait_until_warm();
    compare_warm_with_command_line();
    const int servers = status().value(QLatin1String("language_servers")).toInt();
    write_file(QStringLiteral("helper.py"), "value = '1'\n");
    compare_warm_with_command_line();
    QCOMPARE(status().value(QLatin1String("language_servers")).toInt(), servers);
}

// A stand-in for a version manager's shim, named python3 and python on the program search path:
// it runs the interpreter REAL, with FOLDER on its search path when the version chosen is one
// whose name ends in "extra", chosen as pyenv chooses it: the version PYENV_VERSION names, else
// the one .python-version names in the folder it runs in or the nearest one above; a name that is
// no installed version ($PYENV_ROOT/versions/NAME) is a prefix, for the newest installed version
// that starts with it and a dot.
static const char stand_in_shim[] = R"(#!/bin/sh
version=$PYENV_VERSION
folder=$(pwd -P)
while [ -z "$version" ]; do
    if [ -f "$folder/.python-version" ]; then version=$(cat "$folder/.python-version"); fi
    if [ "$folder" = / ]; then break; fi
    folder=$(dirname "$folder")
done
chosen=
if [ -n "$version" ] && [ -d "$PYENV_ROOT/versions/$version" ]; then
    chosen=$version
elif [ -n "$version" ]; then
    chosen=$(ls "$PYENV_ROOT/versions" 2>/dev/null | while read -r name; do
        case "$name" in "$version".*) echo "$name" ;; esac
    done | sort -V | tail -n 1)
fi
case "$chosen" in
*extra) PYTHONPATH='FOLDER' exec 'REAL' "$@" ;;
esac
exec 'REAL' "$@"
)";

// One generator of cases: each form of import of a module "mod", together with one kind of change
// of what the import finds, turn by turn, until every form and every change has had its turn
// (which change goes with which form depends on the seed, QUILLMERE_TEST_SEED or the time). The
// changes are to the module itself (also outside the folders a configuration includes, in a
// folder it excludes, while the language server warms up, and with the service's folder too full
// for the record of what it reads), to where the interpreter looks for it, and to the interpreter
// itself: a user site-packages that appears in its default place (the home folder's), the version
// a version manager's shim chooses (a stand-in shim: by a file, by a variable, the version a file
// names installed after it was named, or a newer version of the prefix it names installed), a
// start-up file that adds a search path; and the language of the messages. In each case the first
// pass after the change, whoever answers it, and the next warm pass are the command line's report
// in the same state, as before the change. Each case has a working directory, a home folder or
// user site-packages and so an environment of its own.
void tst_WarmAnalyzer::everyChangeReachesTheNextPass()
{
#ifndef Q_OS_UNIX
    QSKIP("uses the user's site-packages of a Unix Python");
#else
    struct Form
    {
        const char *name;
        QString module;
        QString text; // MOD stands for the module's name
        bool package = false;
        bool star = false;
    };
    const QList<Form> forms = {
        {"import", QStringLiteral("mod"), QStringLiteral("import MOD\nx: int = MOD.value\n")},
        {"from", QStringLiteral("mod"), QStringLiteral("from MOD import value\nx: int = value\n")},
        {"continued with a backslash", QStringLiteral("mod"),
         QStringLiteral("from MOD import \\\n    value\nx: int = value\n")},
        {"a comment in the parentheses", QStringLiteral("mod"),
         QStringLiteral("from MOD import (  # the value\n    value,\n)\nx: int = value\n")},
        {"a non-ASCII name", QStringLiteral("m\u00f6d"),
         QStringLiteral("from MOD import value\nx: int = value\n")},
        {"star, with __all__", QStringLiteral("mod"),
         QStringLiteral("from MOD import *\nx: int = value\n"), false, true},
        {"a package's module", QStringLiteral("mod"),
         QStringLiteral("from MOD.inner import value\nx: int = value\n"), true},
        {"inside a function", QStringLiteral("mod"),
         QStringLiteral("def f() -> int:\n    from MOD import value\n    return value\n")},
    };
    enum Place { Root, SitePackages, Elsewhere, DefaultUserSite };
    // What turns the module's change, or the module "elsewhere" into one the import finds.
    enum Turn {
        Module,
        SearchPathEntry,
        CallerEnvironment,
        VersionFile,
        VersionVariable,
        VersionInstalled,
        VersionPrefixInstalled,
        StartUp,
        MessageLanguage,
        WhileWarmingUp, // the module, as the language server of a new folder warms up
        FolderFull      // the module, with the service's folder too full for what it reads
    };
    struct Change
    {
        const char *name;
        Place place;
        const char *before; // the module's value, or nullptr: no module
        const char *after;
        Turn turn = Module;
        const char *configuration = nullptr; // pyrightconfig.json in the root; MOD the module
    };
    const QList<Change> changes = {
        {"a module edited", Root, "1", "'1'"},
        {"a module added", Root, nullptr, "1"},
        {"a module removed", Root, "1", nullptr},
        {"a package installed", SitePackages, nullptr, "1"},
        {"a package edited in place", SitePackages, "1", "'1'"},
        {"a user site-packages created in its default place", DefaultUserSite, nullptr, "1"},
        {"a search path entry added", Elsewhere, "1", "1", SearchPathEntry},
        {"another caller environment", Elsewhere, "1", "1", CallerEnvironment},
        {"another interpreter chosen by a version file", Elsewhere, "1", "1", VersionFile},
        {"another interpreter chosen by a variable", Elsewhere, "1", "1", VersionVariable},
        {"the interpreter a version file names installed", Elsewhere, "1", "1", VersionInstalled},
        {"a start-up file that adds a search path", Elsewhere, "1", "1", StartUp},
        {"a module edited outside the included folders", Root, "1", "'1'", Module,
         "{\"include\": [\"src\"]}"},
        {"a module added where it is excluded", Root, nullptr, "1", Module,
         "{\"exclude\": [\"MOD\", \"MOD.py\"]}"},
        {"a newer version of the prefix a version file names installed", Elsewhere, "1", "1",
         VersionPrefixInstalled},
        {"the messages' language", Elsewhere, "1", "1", MessageLanguage},
        {"a module edited as the language server warms up", Root, "1", "'1'", WhileWarmingUp},
        {"a module edited with the service's folder full", Root, "1", "'1'", FolderFull},
    };
    const quint32 seed = qEnvironmentVariableIsSet("QUILLMERE_TEST_SEED")
                             ? quint32(qEnvironmentVariableIntValue("QUILLMERE_TEST_SEED"))
                             : quint32(QDateTime::currentMSecsSinceEpoch() % 1000);
    const char *const kept[] = {
        "PYTHONUSERBASE", "PYTHONPATH",  "HOME", "PATH",     "PYENV_VERSION",    "PYENV_ROOT",
        "LC_ALL",         "LC_MESSAGES", "LANG", "LANGUAGE", "VSCODE_NLS_CONFIG"};
    QHash<QByteArray, QByteArray> before_cases;
    for (const char *name : kept)
        before_cases.insert(name, qgetenv(name));
    const auto put_back = [&before_cases] {
        for (auto it = before_cases.cbegin(); it != before_cases.cend(); ++it) {
            if (it.value().isNull())
                qunsetenv(it.key().constData());
            else
                qputenv(it.key().constData(), it.value());
        }
    };
    const auto restore = qScopeGuard(put_back);
    const auto python_says = [](const QString &code) {
        QProcess python;
        python.start(QStringLiteral("python3"), {QStringLiteral("-c"), code});
        python.waitForFinished();
        return QString::fromLocal8Bit(python.readAllStandardOutput().trimmed());
    };
    const QString interpreter = python_says(QStringLiteral("import sys; print(sys.executable)"));
    QVERIFY(QFileInfo(interpreter).isExecutable());

    for (int i = 0; i < int(qMax(forms.size(), changes.size())); ++i) {
        put_back();
        qunsetenv("PYTHONPATH");
        const Form &form = forms.at(i % forms.size());
        const Change &change = changes.at(int((quint32(i) + seed) % quint32(changes.size())));
        const QString name = QStringLiteral("%1 x %2 (seed %3)")
                                 .arg(QLatin1String(form.name), QLatin1String(change.name))
                                 .arg(seed);
        const QString top = dir->filePath(QStringLiteral("case%1").arg(i));
        // A user site-packages of the case's own: in its default place below a home folder of
        // the case's own, or moved by PYTHONUSERBASE.
        if (change.place == DefaultUserSite) {
            qunsetenv("PYTHONUSERBASE");
            qputenv("HOME", QFile::encodeName(top + QStringLiteral("/home")));
        } else {
            qputenv("PYTHONUSERBASE", QFile::encodeName(top + QStringLiteral("/userbase")));
        }
        const QString site_packages =
            python_says(QStringLiteral("import site; print(site.getusersitepackages())"));
        QVERIFY(site_packages.startsWith(top));
        const QString folder = change.place == Root ? top + QStringLiteral("/work")
                               : change.place == Elsewhere ? top + QStringLiteral("/elsewhere")
                                                           : site_packages;
        const auto write = [](const QString &path, const QByteArray &content) {
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        };
        const auto put_module = [&](const char *value) {
            const QString base = folder + QLatin1Char('/') + form.module;
            const QString file =
                form.package ? base + QStringLiteral("/inner.py") : base + QStringLiteral(".py");
            if (!value) {
                QFile::remove(file);
                if (form.package)
                    QDir(base).removeRecursively();
                return;
            }
            if (form.package)
                write(base + QStringLiteral("/__init__.py"), "");
            write(file,
                  QByteArray(form.star ? "__all__ = ['value']\n" : "") + "value = " + value + "\n");
        };
        put_module(change.before);
        if (change.configuration) {
            write(top + QStringLiteral("/work/pyrightconfig.json"),
                  QString::fromLatin1(change.configuration)
                      .replace(QStringLiteral("MOD"), form.module)
                      .toUtf8());
        }
        if (change.place == SitePackages || change.turn == SearchPathEntry)
            QVERIFY(QDir().mkpath(site_packages));
        if (change.turn == StartUp)
            write(site_packages + QStringLiteral("/usercustomize.py"), "import sys\n");
        const QString installed = top + QStringLiteral("/pyenv/versions/extra");
        const QString newer_of_prefix = top + QStringLiteral("/pyenv/versions/9.1.extra");
        if (change.turn == VersionFile || change.turn == VersionVariable ||
            change.turn == VersionInstalled || change.turn == VersionPrefixInstalled) {
            qputenv("PYENV_ROOT", QFile::encodeName(top + QStringLiteral("/pyenv")));
            if (change.turn == VersionInstalled)
                write(top + QStringLiteral("/.python-version"), "extra\n");
            else if (change.turn == VersionPrefixInstalled)
                write(top + QStringLiteral("/.python-version"), "9\n");
            else
                QVERIFY(QDir().mkpath(installed));
            QVERIFY(QDir().mkpath(top + QStringLiteral("/pyenv/versions/9.0")));
            QString shim = QString::fromLatin1(stand_in_shim);
            shim.replace(QStringLiteral("FOLDER"), folder)
                .replace(QStringLiteral("REAL"), interpreter);
            for (const char *program : {"python3", "python"}) {
                const QString path = top + QStringLiteral("/shims/") + QLatin1String(program);
                write(path, shim.toUtf8());
                QVERIFY(QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner));
            }
            qputenv("PATH", QFile::encodeName(top + QStringLiteral("/shims:")) + qgetenv("PATH"));
        }
        QString text = form.text;
        text.replace(QStringLiteral("MOD"), form.module);
        // The service's folder full: a service of the case's own may write no file larger than
        // the read hook and some, and the text reads enough modules before the module for the
        // record of what it reads to grow past that.
        const auto service_of_its_own = qScopeGuard([&] {
            if (change.turn != FolderFull)
                return;
            file_size_limit_kib = 0;
            run(launcher, {QStringLiteral("--stop")});
        });
        if (change.turn == FolderFull) {
            QString fillers;
            for (int filler = 0; filler < 300; ++filler) {
                write(top + QStringLiteral("/work/filler%1.py").arg(filler), "filler = 1\n");
                fillers += QStringLiteral("import filler%1\n").arg(filler);
            }
            text.prepend(fillers);
            run(launcher, {QStringLiteral("--stop")});
            file_size_limit_kib = 32;
        }
        write(top + QStringLiteral("/work/temp_analysis.py"), text.toUtf8());
        QVERIFY(QDir::setCurrent(top + QStringLiteral("/work")));

        QJsonArray before;
        if (change.turn == FolderFull) {
            // No language server can keep its record: passes are the command line's, and the first
            // after the language server ended says why.
            warm();
            QVERIFY(MachinePace::wait_for(
                [] { return !status().value(QLatin1String("busy")).toBool(true); }, 120000, 250));
            before = command_line();
            const Run told = run(launcher, analyzer_arguments);
            QVERIFY2(diagnostics(told.output) == before,
                     qPrintable(name + QStringLiteral(": before the change")));
            QVERIFY2(told.errors.contains("quillmere-analyzer: warm checks are off"),
                     told.errors.constData());
        } else if (change.turn == WhileWarmingUp) {
            // The first pass in a new folder is the command line's; its language server then warms
            // up, and the module changes meanwhile.
            before = command_line();
            QVERIFY2(warm() == before, qPrintable(name + QStringLiteral(": before the change")));
            QVERIFY(MachinePace::wait_for(
                [] {
                    return status().value(QLatin1String("root")).toString() == QDir::currentPath();
                },
                120000, 50));
        } else {
            wait_until_warm();
            before = command_line();
            QVERIFY2(warm() == before, qPrintable(name + QStringLiteral(": before the change")));
        }
        switch (change.turn) {
        case SearchPathEntry:
            write(site_packages + QStringLiteral("/extra.pth"), QFile::encodeName(folder) + "\n");
            break;
        case CallerEnvironment:
            qputenv("PYTHONPATH", QFile::encodeName(folder));
            break;
        case VersionFile:
            write(top + QStringLiteral("/.python-version"), "extra\n");
            break;
        case VersionVariable:
            qputenv("PYENV_VERSION", "extra");
            break;
        case VersionInstalled:
            QVERIFY(QDir().mkpath(installed));
            break;
        case VersionPrefixInstalled:
            QVERIFY(QDir().mkpath(newer_of_prefix));
            break;
        case MessageLanguage:
            // The language Pyright takes from the first of these that is set.
            qunsetenv("VSCODE_NLS_CONFIG");
            qunsetenv("LC_ALL");
            qunsetenv("LC_MESSAGES");
            qputenv("LANG", "de");
            break;
        case StartUp:
            write(site_packages + QStringLiteral("/usercustomize.py"),
                  "import sys\nsys.path.append('" + QFile::encodeName(folder) + "')\n");
            break;
        case Module:
        case WhileWarmingUp:
        case FolderFull:
            put_module(change.after);
            break;
        }
        const QJsonArray expected = command_line();
        QVERIFY2(expected != before, qPrintable(name + QStringLiteral(": the change shows")));
        const QJsonArray first = warm();
        QVERIFY2(first == expected,
                 qPrintable(QStringLiteral("%1: %2 instead of %3")
                                .arg(name,
                                     QString::fromUtf8(
                                         QJsonDocument(first).toJson(QJsonDocument::Compact)),
                                     QString::fromUtf8(
                                         QJsonDocument(expected).toJson(QJsonDocument::Compact)))));
        if (change.turn == FolderFull) {
            QVERIFY(!status().value(QLatin1String("problem")).toString().isEmpty());
            continue;
        }
        wait_until_warm();
        QVERIFY2(warm() == expected, qPrintable(name + QStringLiteral(": warm again")));
    }
#endif
}

// With pyenv, as a user has it: python3 on the program search path is pyenv's shim, and the
// version it runs is chosen by .python-version in the working directory. Switching from a version
// before 3.12 to one from 3.12 on changes the report on a type alias statement; the next pass, and
// the next warm one, follow. Needs pyenv with two such versions installed.
void tst_WarmAnalyzer::versionManagerSwitch()
{
#ifndef Q_OS_UNIX
    QSKIP("uses pyenv");
#else
    QProcess pyenv;
    pyenv.start(QStringLiteral("pyenv"), {QStringLiteral("versions"), QStringLiteral("--bare")});
    if (!pyenv.waitForFinished() || pyenv.exitCode() != 0)
        QSKIP("pyenv is not installed here");
    QString older, newer;
    const QStringList versions = QString::fromLocal8Bit(pyenv.readAllStandardOutput())
                                     .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &version : versions) {
        const QVersionNumber number = QVersionNumber::fromString(version.trimmed());
        if (number.majorVersion() != 3 || number.minorVersion() < 8)
            continue;
        (number.minorVersion() < 12 ? older : newer) = version.trimmed();
    }
    if (older.isEmpty() || newer.isEmpty())
        QSKIP("pyenv has no two versions of Python 3 before and from 3.12 here");
    const QString shim = QStandardPaths::findExecutable(QStringLiteral("python3"));
    QProcess which;
    which.start(QStringLiteral("pyenv"), {QStringLiteral("root")});
    QVERIFY(which.waitForFinished());
    if (!shim.startsWith(QString::fromLocal8Bit(which.readAllStandardOutput().trimmed())))
        QSKIP("python3 on the program search path is not pyenv's shim");

    write_file(QStringLiteral(".python-version"), older.toUtf8() + '\n');
    write_file(QStringLiteral("temp_analysis.py"), "type Alias = int\nx: Alias = 1\n");
    wait_until_warm();
    const QJsonArray before = command_line();
    QCOMPARE(warm(), before);
    write_file(QStringLiteral(".python-version"), newer.toUtf8() + '\n');
    const QJsonArray expected = command_line();
    QVERIFY(expected != before);
    QCOMPARE(warm(), expected);
    wait_until_warm();
    QCOMPARE(warm(), expected);
#endif
}

// A module checked from a shell and then imported by the editor's file: its later edits on disk
// reach the editor's passes, as they would had it never been checked alone.
void tst_WarmAnalyzer::shellUseLeavesNothingOpen()
{
    write_file(QStringLiteral("helper.py"), "value = 1\n");
    write_file(QStringLiteral("temp_analysis.py"), "from helper import value\nx: int = value\n");
    wait_until_warm();
    const int before = status().value(QLatin1String("answers")).toInt();
    const Run alone = run(launcher, {QStringLiteral("helper.py"), QStringLiteral("--outputjson")});
    QCOMPARE(status().value(QLatin1String("answers")).toInt(), before + 1); // the service's answer
    QCOMPARE(diagnostics(alone.output),
             diagnostics(run(command_line_program,
                             {QStringLiteral("helper.py"), QStringLiteral("--outputjson")})
                             .output));
    write_file(QStringLiteral("helper.py"), "value = '1'\n");
    compare_warm_with_command_line();
    QCOMPARE(warm().size(), 1);
}

// Called otherwise than on one file with --outputjson, the launcher prints what the command line
// prints: its text report, or the reports of several files.
void tst_WarmAnalyzer::otherCallsAreTheCommandLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("text report") << QStringList{QStringLiteral("temp_analysis.py")};
    QTest::newRow("two files") << QStringList{QStringLiteral("temp_analysis.py"),
                                              QStringLiteral("other.py"),
                                              QStringLiteral("--outputjson")};
}

void tst_WarmAnalyzer::otherCallsAreTheCommandLines()
{
    QFETCH(QStringList, arguments);
    write_file(QStringLiteral("temp_analysis.py"), "x: int = 'a'\n");
    write_file(QStringLiteral("other.py"), "y: str = 1\n");
    wait_until_warm();
    const auto without_time = [](const QByteArray &output) {
        // Both print how long they took.
        QJsonObject report = QJsonDocument::fromJson(output).object();
        if (report.isEmpty())
            return QString::fromUtf8(output).section(QLatin1Char('\n'), 0, -3);
        report.remove(QStringLiteral("time"));
        report.remove(QStringLiteral("summary"));
        return QString::fromUtf8(QJsonDocument(report).toJson());
    };
    const Run expected = run(command_line_program, arguments);
    const Run got = run(launcher, arguments);
    QCOMPARE(got.exit_code, expected.exit_code);
    QCOMPARE(without_time(got.output), without_time(expected.output));
}

void tst_WarmAnalyzer::helpPrintsOwnUsage_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("--help") << QStringLiteral("--help");
    QTest::newRow("-h") << QStringLiteral("-h");
}

void tst_WarmAnalyzer::helpPrintsOwnUsage()
{
    QFETCH(QString, option);
    const Run help = run(launcher, {option});
    QCOMPARE(help.exit_code, 0);
    const QString text = QString::fromUtf8(help.output);
    QVERIFY2(text.startsWith(QLatin1String("Usage: quillmere-analyzer FILE")), qPrintable(text));
    for (const char *part : {"--status", "--stop", "QUILLMERE_ANALYZER_RUNTIME_DIR"})
        QVERIFY2(text.contains(QLatin1String(part)), part);
    QVERIFY(!text.contains(QLatin1String("Usage: pyright"))); // not the command line's usage
}

QTEST_GUILESS_MAIN(tst_WarmAnalyzer)
#include "tst_warmanalyzer.moc"
