#include "app/commandline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// The IDE's command line. Through the built program: what needs no window is answered without a
// display, a session without one ends with one line instead of the toolkit's abort, an unknown
// option is told, and with files the window starts. In this process: which arguments are files.
class tst_CommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void answersWithoutDisplay_data();
    void answersWithoutDisplay();
    void withoutDisplayTellsWhyInOneLine_data();
    void withoutDisplayTellsWhyInOneLine();
    void unknownOptionIsTold();
    void files_data();
    void files();
    void startsWithFiles_data();
    void startsWithFiles();

private:
    struct Result
    {
        int status = -1;
        QByteArray out;
        QByteArray err;
    };
    static Result run(const QStringList &arguments, const QProcessEnvironment &environment);
    static QProcessEnvironment bare();
    QProcessEnvironment offscreen() const;

    QTemporaryDir runtime; // the programs' XDG_RUNTIME_DIR, where the toolkit wants one
};

static const QString program = QStringLiteral(QUILLMERE_PROGRAM);

void tst_CommandLine::initTestCase()
{
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));
    QVERIFY(runtime.isValid());
}

tst_CommandLine::Result tst_CommandLine::run(const QStringList &arguments,
                                             const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Result result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// An empty environment but for the sanitizers' options, which a sanitizer build's program reads
// (its leak checker's suppressions among them).
QProcessEnvironment tst_CommandLine::bare()
{
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment environment;
    const QStringList names = system.keys();
    for (const QString &name : names) {
        if (name.endsWith(QLatin1String("SAN_OPTIONS")))
            environment.insert(name, system.value(name));
    }
    return environment;
}

// This process's environment without a display, with the offscreen platform.
QProcessEnvironment tst_CommandLine::offscreen() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

// --help and --version print and end with status 0 in an empty environment: no display, no
// platform, no search path.
void tst_CommandLine::answersWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");
    // (Windows names the program with its .exe and ends lines with CR LF.)
    const QString usage =
        QStringLiteral("^Usage: \\S*quillmere(\\.exe)? \\[options\\] \\[FILE...\\]\\r?\\n");
    const QString version = QStringLiteral("^Quillmere IDE \\d+\\.\\d+\\S*\\r?\\n$");
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << usage;
    QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << usage;
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << version;
    QTest::newRow("-v") << QStringList{QStringLiteral("-v")} << version;
    QTest::newRow("after a file") << QStringList{QStringLiteral("a.py"), QStringLiteral("--help")}
                                  << usage;
    QTest::newRow("after a toolkit option")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("xcb"),
                       QStringLiteral("--version")}
        << version;
}

void tst_CommandLine::answersWithoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    const Result result = run(arguments, bare());
    QCOMPARE(result.status, 0);
    QCOMPARE(result.err, QByteArray());
    QVERIFY2(QRegularExpression(expected).match(QString::fromLocal8Bit(result.out)).hasMatch(),
             result.out.constData());
}

// Without a display the program ends at once with status 1 and one line on standard error that
// says so, whether files are named or not, instead of the toolkit's abort.
void tst_CommandLine::withoutDisplayTellsWhyInOneLine_data()
{
#ifndef Q_OS_UNIX
    QSKIP("display variables are X11's and Wayland's: a Windows session has its desktop");
#endif
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("why");
    const QString neither = QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set");
    QTest::newRow("empty environment") << QStringList() << QStringList() << neither;
    QTest::newRow("with a file") << QStringList() << QStringList{QStringLiteral("a.py")} << neither;
    QTest::newRow("empty display variables")
        << QStringList{QStringLiteral("DISPLAY="), QStringLiteral("WAYLAND_DISPLAY=")}
        << QStringList() << neither;
    QTest::newRow("X11 asked for") << QStringList{QStringLiteral("QT_QPA_PLATFORM=xcb")}
                                   << QStringList() << QStringLiteral("DISPLAY is not set");
    QTest::newRow("Wayland asked for, only X11 there")
        << QStringList{QStringLiteral("QT_QPA_PLATFORM=wayland"), QStringLiteral("DISPLAY=:97")}
        << QStringList() << QStringLiteral("WAYLAND_DISPLAY is not set");
    QTest::newRow("X11 asked for by option over offscreen")
        << QStringList{QStringLiteral("QT_QPA_PLATFORM=offscreen")}
        << QStringList{QStringLiteral("-platform"), QStringLiteral("xcb")}
        << QStringLiteral("DISPLAY is not set");
}

void tst_CommandLine::withoutDisplayTellsWhyInOneLine()
{
    QFETCH(QStringList, variables);
    QFETCH(QStringList, arguments);
    QFETCH(QString, why);
    QProcessEnvironment environment = bare();
    for (const QString &variable : variables)
        environment.insert(variable.section(QLatin1Char('='), 0, 0),
                           variable.section(QLatin1Char('='), 1));
    const Result result = run(arguments, environment);
    QCOMPARE(result.status, 1);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(QString::fromLocal8Bit(result.err),
             QStringLiteral("quillmere: no display to open the window on (%1)\n").arg(why));
}

void tst_CommandLine::unknownOptionIsTold()
{
    const Result result =
        run({QStringLiteral("--frobnicate"), QStringLiteral("a.py")}, offscreen());
    QCOMPARE(result.status, 2);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(QString::fromLocal8Bit(result.err).replace(QLatin1String("\r\n"), QLatin1String("\n")),
             QStringLiteral("quillmere: Unknown option 'frobnicate'. (quillmere --help lists the "
                            "options)\n"));
}

// The file arguments, read from what the application object leaves: every argument that is not
// an option, in order, and every argument after "--".
void tst_CommandLine::files_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("files");
    QTest::newRow("none") << QStringList() << QStringList();
    QTest::newRow("one") << QStringList{QStringLiteral("a.py")}
                         << QStringList{QStringLiteral("a.py")};
    QTest::newRow("several, in order")
        << QStringList{QStringLiteral("b.py"), QStringLiteral("/tmp/a b.py"),
                       QStringLiteral("sub/\u00E9.py")}
        << QStringList{QStringLiteral("b.py"), QStringLiteral("/tmp/a b.py"),
                       QStringLiteral("sub/\u00E9.py")};
    QTest::newRow("names like options after --")
        << QStringList{QStringLiteral("a.py"), QStringLiteral("--"), QStringLiteral("-x.py"),
                       QStringLiteral("--help")}
        << QStringList{QStringLiteral("a.py"), QStringLiteral("-x.py"), QStringLiteral("--help")};
}

void tst_CommandLine::files()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, files);
    CommandLine command_line;
    const std::optional<QStringList> read =
        command_line.files(QStringList{QStringLiteral("quillmere")} + arguments);
    QVERIFY(read);
    QCOMPARE(*read, files);
}

// Started with files, the program shows its window and keeps running, whether the files can be
// opened or not (the window tells why not, in its terminal; tst_ide checks the tabs); with no
// file it starts as ever. The toolkit's own options are the toolkit's, not files.
void tst_CommandLine::startsWithFiles_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("platform_option");
    QTest::addColumn<bool>("warms_up");
    QTest::newRow("no file") << QStringList() << false << false;
    QTest::newRow("files") << QStringList{QStringLiteral("a.py"), QStringLiteral("sub dir/b.py")}
                           << false << true;
    QTest::newRow("a missing file and a folder")
        << QStringList{QStringLiteral("missing.py"), QStringLiteral("sub dir"),
                       QStringLiteral("a.py")}
        << false << true;
    QTest::newRow("the platform as a toolkit option")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen"),
                       QStringLiteral("a.py")}
        << true << true;
}

void tst_CommandLine::startsWithFiles()
{
#ifdef Q_OS_WIN
    QSKIP("the stand-in helper is a shell script");
#endif
    if (!QStringLiteral(QUILLMERE_ANALYZER).isEmpty())
        QSKIP("built to run another analyzer than the helper");
    QFETCH(QStringList, arguments);
    QFETCH(bool, platform_option);
    QFETCH(bool, warms_up);

    // The program, copied next to a stand-in helper that marks the window's first request (a
    // warm-up, once the first tab is open) and answers every other one at once.
    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());
    const QString copy = prefix.filePath(QStringLiteral("bin/quillmere"));
    const QString helper = QDir::cleanPath(prefix.filePath(QStringLiteral("bin/")) +
                                           QStringLiteral(QUILLMERE_HELPER_FROM_BIN));
    const QString warmed_up = prefix.filePath(QStringLiteral("warmed-up"));
    QVERIFY(QDir().mkpath(QFileInfo(copy).path()) && QDir().mkpath(QFileInfo(helper).path()));
    QVERIFY(QFile::copy(program, copy));
    QFile script(helper);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\n"
                                "case \"$1\" in\n"
                                "--warm-up) touch '%1' ;;\n"
                                "--prepare) cat >/dev/null ;;\n"
                                "*) echo '{\"generalDiagnostics\": []}' ;;\n"
                                "esac\n")
                     .arg(warmed_up)
                     .toLocal8Bit());
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));

    QTemporaryDir work;
    QVERIFY(work.isValid());
    QVERIFY(QDir(work.path()).mkpath(QStringLiteral("sub dir")));
    for (const QString &name : {QStringLiteral("a.py"), QStringLiteral("sub dir/b.py")}) {
        QFile file(work.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("print('hello')\n");
    }

    QProcessEnvironment environment = offscreen();
    if (platform_option)
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    QProcess ide;
    ide.setProcessEnvironment(environment);
    ide.setWorkingDirectory(work.path());
    ide.start(copy, arguments);
    QVERIFY2(ide.waitForStarted(), qPrintable(ide.errorString()));
    if (warms_up) {
        QTRY_VERIFY_WITH_TIMEOUT(
            QFileInfo::exists(warmed_up) || ide.state() == QProcess::NotRunning, 60000);
        QTest::qWait(500);
    } else {
        // With no tab there is nothing to get ready for: the window stays up and asks nothing.
        QTest::qWait(2000);
        QVERIFY(!QFileInfo::exists(warmed_up));
    }
    const bool running = ide.state() == QProcess::Running;
    ide.kill();
    ide.waitForFinished();
    QVERIFY2(running, ide.readAllStandardError().constData());
    QCOMPARE(ide.readAllStandardError(), QByteArray());
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
