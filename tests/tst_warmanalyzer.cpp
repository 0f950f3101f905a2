#include "temporaryworkingdirectory.h"
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <csignal>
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
    void editedConfiguration();
    void fallbackWhenServiceUnreachable();
    void recoversAfterServiceIsKilled();
    void killedInTheMiddleOfAPass();
    void twoClientsAtOnce();
    void serviceIsPrivate();
    void serviceLetsGoOfLauncherStreams();
    void stopRightAfterTheFirstPass();
    void helpPrintsOwnUsage_data();
    void helpPrintsOwnUsage();

private:
    struct Run
    {
        QByteArray output;
        int exit_code = -1;
    };
    static Run run(const QString &program, const QStringList &arguments);
    static QJsonArray diagnostics(const QByteArray &report);
    static QJsonObject status();
    void write_file(const QString &name, const QByteArray &content) const;
    QJsonArray command_line() const;
    QJsonArray warm() const;
    void wait_until_warm() const;
    void compare_warm_with_command_line() const;

    QTemporaryDir m_runtime;
    std::unique_ptr<TemporaryWorkingDirectory> m_dir;
};

static const QString launcher = QStringLiteral(LAUNCHER);
static const QString command_line_program = QStringLiteral(PYRIGHT_CLI);
static const QStringList analyzer_arguments = {QStringLiteral("temp_analysis.py"),
                                               QStringLiteral("--outputjson")};

void tst_WarmAnalyzer::initTestCase()
{
    QVERIFY(m_runtime.isValid());
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(m_runtime.filePath("service")));
}

void tst_WarmAnalyzer::cleanupTestCase()
{
    run(launcher, {QStringLiteral("--stop")});
    QCOMPARE(run(launcher, {QStringLiteral("--status")}).exit_code, 1); // nothing left running
}

void tst_WarmAnalyzer::init()
{
    m_dir = std::make_unique<TemporaryWorkingDirectory>();
    QVERIFY(m_dir->isValid());
}

void tst_WarmAnalyzer::cleanup()
{
    m_dir.reset();
}

tst_WarmAnalyzer::Run tst_WarmAnalyzer::run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    process.waitForFinished(120000);
    return {process.readAllStandardOutput(), process.exitCode()};
}

QJsonArray tst_WarmAnalyzer::diagnostics(const QByteArray &report)
{
    return QJsonDocument::fromJson(report)[QLatin1String("generalDiagnostics")].toArray();
}

QJsonObject tst_WarmAnalyzer::status()
{
    return QJsonDocument::fromJson(run(launcher, {QStringLiteral("--status")}).output).object();
}

void tst_WarmAnalyzer::write_file(const QString &name, const QByteArray &content) const
{
    QFile file(m_dir->filePath(name));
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
    for (int attempt = 0; attempt < 60; ++attempt) {
        const int before = status().value(QLatin1String("answers")).toInt(-1);
        warm();
        const QJsonObject after = status();
        if (before >= 0 && after.value(QLatin1String("answers")).toInt() > before &&
            after.value(QLatin1String("root")).toString() == QDir::currentPath())
            return;
        QTest::qWait(500);
    }
    QFAIL("the service never answered");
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
    QProcess python;
    python.start(QStringLiteral("python"),
                 {QStringLiteral("-c"), QStringLiteral("import difflib; print(difflib.__file__)")});
    python.waitForFinished();
    QFile module(QString::fromLocal8Bit(python.readAllStandardOutput().trimmed()));
    if (!module.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> all = module.readAll().split('\n');
    return all.mid(0, lines).join('\n');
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

    write_file(QStringLiteral("helper.py"), "value = '1'\n");
    compare_warm_with_command_line();
    QCOMPARE(warm().size(), 1);

    write_file(QStringLiteral("helper.py"), "value = 2\n");
    compare_warm_with_command_line();
    QVERIFY(warm().isEmpty());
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
    const auto warmed_up = [] {
        const QJsonObject now = status();
        return now.value(QLatin1String("root")).toString() == QDir::currentPath() &&
               !now.value(QLatin1String("busy")).toBool(true);
    };
    QTRY_VERIFY_WITH_TIMEOUT(warmed_up(), 60000);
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
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(m_dir->filePath("not-a-folder/x")));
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
    const QStringList folders = {m_dir->path(), other.path(), m_dir->path()};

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
        QCOMPARE(answer.first()[QLatin1String("file")].toString(),
                 QDir(folders.at(i)).filePath(QStringLiteral("temp_analysis.py")));
        delete passes.at(i);
    }
}

void tst_WarmAnalyzer::serviceIsPrivate()
{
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
    const QString open_folder = m_dir->filePath(QStringLiteral("open"));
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
#ifndef Q_OS_UNIX
    QSKIP("uses a shell pipeline");
#else
    run(launcher, {QStringLiteral("--stop")});
    write_file(QStringLiteral("temp_analysis.py"), "x = 1\n");
    // The first pass starts the service; "cat" ends only when every writer of the pipe is gone.
    QProcess pipeline;
    pipeline.start(QStringLiteral("sh"),
                   {QStringLiteral("-c"),
                    QStringLiteral("'%1' temp_analysis.py --outputjson 2>&1 | cat").arg(launcher)});
    QVERIFY(pipeline.waitForFinished(60000));
    const QJsonObject report = QJsonDocument::fromJson(pipeline.readAllStandardOutput()).object();
    QVERIFY(report.contains(QLatin1String("generalDiagnostics")));
    QTRY_VERIFY_WITH_TIMEOUT(!status().isEmpty(), 20000); // the service did start
#endif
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
