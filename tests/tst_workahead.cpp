#include "chosencases.h"
#include "diagnostics/analyzer.h"
#include "machinepace.h"
#include "requiredprogram.h"
#include "temporaryworkingdirectory.h"
#include "warmservice.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

// The warm launcher's work ahead of the pass ("--warm-up", "--prepare") against the pinned Pyright
// command line, both real: whatever was prepared, a pass reports what the command line reports
// for the same text and files at that moment. The launcher runs with a private service folder of
// this test's own, and the service is stopped when the test ends.
class tst_WorkAhead : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void passEqualsCommandLine_data();
    void passEqualsCommandLine();
    void twoFolders();
    void editorHandsTextOverDuringThePause();
    void textOfAFileOpenedIsHandedOverAtOnce();
    void serviceEndsAfterItsLastClient();
    void aChangeNoRuleSeesIsMendedInTime();

private:
    struct Run
    {
        QByteArray output;
        int exit_code = -1;
    };
    static Run run(const QString &program, const QStringList &arguments,
                   const QByteArray &input = QByteArray());
    static QJsonObject status();
    static void write_file(const QString &name, const QByteArray &content);
    static void prepare(const QByteArray &text);
    static void wait_until_idle();
    static QJsonArray diagnostics(const QByteArray &report);
    static QJsonArray command_line();
    static QJsonArray pass(const QByteArray &text);

    QTemporaryDir runtime;
    QTemporaryDir shared_folder; // one language server for all rows of a table
};

static const QString launcher = QStringLiteral(LAUNCHER);
static const QString command_line_program = QStringLiteral(PYRIGHT_CLI);
static const QStringList analyzer_arguments = {QStringLiteral("temp_analysis.py"),
                                               QStringLiteral("--outputjson")};

void tst_WorkAhead::initTestCase()
{
    QVERIFY(runtime.isValid());
    QVERIFY(shared_folder.isValid());
    if (qEnvironmentVariableIsEmpty("QUILLMERE_ANALYZER_RUNTIME_DIR"))
        qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(runtime.filePath("service")));
}

void tst_WorkAhead::init()
{
    SKIP_UNLESS_CHOSEN();
}

void tst_WorkAhead::cleanupTestCase()
{
    run(launcher, {QStringLiteral("--stop")});
}

tst_WorkAhead::Run tst_WorkAhead::run(const QString &program, const QStringList &arguments,
                                      const QByteArray &input)
{
    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(120000);
    return {process.readAllStandardOutput(), process.exitCode()};
}

QJsonObject tst_WorkAhead::status()
{
    return WarmService::status(launcher);
}

void tst_WorkAhead::write_file(const QString &name, const QByteArray &content)
{
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

void tst_WorkAhead::prepare(const QByteArray &text)
{
    QCOMPARE(run(launcher, {QStringLiteral("--prepare"), QStringLiteral("temp_analysis.py")}, text)
                 .exit_code,
             0);
}

// Waits until the service has a language server here and nothing left to do.
void tst_WorkAhead::wait_until_idle()
{
    QVERIFY(MachinePace::wait_for([] { return WarmService::idle_here(launcher); }, 90000, 250));
}

QJsonArray tst_WorkAhead::diagnostics(const QByteArray &report)
{
    return QJsonDocument::fromJson(report)[QLatin1String("generalDiagnostics")].toArray();
}

QJsonArray tst_WorkAhead::command_line()
{
    return diagnostics(run(command_line_program, analyzer_arguments).output);
}

// A pass as the editor makes it: the text written to the file, then the launcher.
QJsonArray tst_WorkAhead::pass(const QByteArray &text)
{
    write_file(QStringLiteral("temp_analysis.py"), text);
    return diagnostics(run(launcher, analyzer_arguments).output);
}

static const QByteArray uses_helper = "from helper import value\nx: int = value\n";
static const QByteArray clean = "x: int = 1\n";
static const QByteArray faulty = "x: int = 'a'\nprint(undefined_name)\n";
// More than a pipe holds at once, so the launcher gets it in pieces.
static const QByteArray large =
    faulty + QByteArray("# " + QByteArray(78, '-') + '\n').repeated(2000);

// Each row prepares some texts (after the language server is warm), makes `change` to the
// folder, and passes `asked`; "wait" before the change lets the preparations end first.
void tst_WorkAhead::passEqualsCommandLine_data()
{
    QTest::addColumn<QList<QByteArray>>("prepared");
    QTest::addColumn<bool>("wait");
    QTest::addColumn<QByteArray>("change"); // new content of helper.py, if any
    QTest::addColumn<QByteArray>("asked");
    QTest::addColumn<int>("from_preparation"); // 1: yes, 0: no, -1: either

    QTest::newRow("unchanged, prepared in time")
        << QList<QByteArray>{faulty} << true << QByteArray() << faulty << 1;
    QTest::newRow("unchanged, larger than a pipe holds")
        << QList<QByteArray>{large} << true << QByteArray() << large << 1;
    QTest::newRow("unchanged, preparation under way")
        << QList<QByteArray>{faulty} << false << QByteArray() << faulty << 1;
    QTest::newRow("sibling module edited during the pause")
        << QList<QByteArray>{uses_helper} << true << QByteArray("value = 'one'\n") << uses_helper
        << 0;
    // The preparation under way finds, once done, that a module it read changed: it announces
    // the change and is done again, or it read the module after the edit. Either way the
    // report is the command line's, and which one answers depends on when the edit came.
    QTest::newRow("sibling module edited while it is prepared")
        << QList<QByteArray>{uses_helper} << false << QByteArray("value = 'one'\n") << uses_helper
        << -1;
    QTest::newRow("text changed after it was handed over")
        << QList<QByteArray>{clean} << true << QByteArray() << faulty << 0;
    QTest::newRow("text changed and changed back")
        << QList<QByteArray>{faulty, clean, faulty} << true << QByteArray() << faulty << 1;
    QTest::newRow("two tabs, the first asks")
        << QList<QByteArray>{faulty, uses_helper} << true << QByteArray() << faulty << 1;
    QTest::newRow("two tabs, the last asks")
        << QList<QByteArray>{faulty, uses_helper} << true << QByteArray() << uses_helper << 1;
}

void tst_WorkAhead::passEqualsCommandLine()
{
    QFETCH(QList<QByteArray>, prepared);
    QFETCH(bool, wait);
    QFETCH(QByteArray, change);
    QFETCH(QByteArray, asked);
    QFETCH(int, from_preparation);

    QVERIFY(QDir::setCurrent(shared_folder.path()));
    write_file(QStringLiteral("helper.py"), "value = 1\n");
    QCOMPARE(run(launcher, {QStringLiteral("--warm-up")}).exit_code, 0);
    wait_until_idle();

    for (const QByteArray &text : prepared)
        prepare(text);
    if (wait)
        wait_until_idle();
    if (!change.isEmpty())
        write_file(QStringLiteral("helper.py"), change);
    const int before = status().value(QLatin1String("prepared_answers")).toInt();
    const QJsonArray reported = pass(asked);
    const int after = status().value(QLatin1String("prepared_answers")).toInt();

    const QJsonArray expected = command_line();
    QCOMPARE(reported, expected);
    if (from_preparation >= 0)
        QCOMPARE(after - before, from_preparation);
}

// Two windows in two folders take turns: each pass reports its own folder's files.
void tst_WorkAhead::twoFolders()
{
    TemporaryWorkingDirectory first;
    QVERIFY(first.isValid());
    write_file(QStringLiteral("helper.py"), "value = 1\n");
    QTemporaryDir second;
    QVERIFY(QDir::setCurrent(second.path()));
    write_file(QStringLiteral("helper.py"), "value = 'one'\n");

    for (int round = 0; round < 2; ++round) {
        for (const QString &path : {first.path(), second.path()}) {
            QVERIFY(QDir::setCurrent(path));
            QCOMPARE(run(launcher, {QStringLiteral("--warm-up")}).exit_code, 0);
            prepare(uses_helper);
            const QJsonArray reported = pass(uses_helper);
            const QJsonArray expected = command_line();
            if (reported != expected)
                qDebug() << "round" << round << QDir::currentPath() << first.path() << status()
                         << run(command_line_program, analyzer_arguments).output;
            QCOMPARE(reported, expected);
        }
    }
    QVERIFY(QDir::setCurrent(first.path()));
    QVERIFY(command_line().isEmpty());
    QVERIFY(QDir::setCurrent(second.path()));
    QCOMPARE(command_line().size(), 1);
    QVERIFY(QDir::setCurrent(first.path()));
}

// The editor side: the text goes to the service 100 ms after the last change, and the pass at
// 1200 ms gets the prepared report, with the bands the command line's lines give.
void tst_WorkAhead::editorHandsTextOverDuringThePause()
{
    TemporaryWorkingDirectory folder;
    QVERIFY(folder.isValid());
    Analyzer analyzer(launcher);
    analyzer.set_time_limit_ms(300000); // what is timed here is the service, not a user's bound
    QVERIFY(analyzer.works_ahead());
    QVERIFY(!Analyzer(command_line_program).works_ahead());
    analyzer.warm_up();
    QVERIFY(MachinePace::wait_for(
        [] { return status().value(QLatin1String("root")).toString() == QDir::currentPath(); },
        30000, 250));
    wait_until_idle();

    QPlainTextEdit editor;
    analyzer.attach(&editor);
    auto *prepare_timer = editor.findChild<QTimer *>(QStringLiteral("prepare_timer"));
    QVERIFY(prepare_timer);
    QCOMPARE(prepare_timer->interval(), 100);
    QSignalSpy passes(&analyzer, &Analyzer::analysis_done);
    // A status under Wine at times finds the service too busy to connect to in time (an empty
    // answer): asked again until it answers.
    const auto prepared_answers = [] {
        int count = -1;
        [&] {
            QVERIFY(MachinePace::wait_for(
                [&] {
                    return (count = status().value(QLatin1String("prepared_answers")).toInt(-1)) >=
                           0;
                },
                60000, 250));
        }();
        return count;
    };
    const int before = prepared_answers();
    editor.insertPlainText(QString::fromUtf8(faulty));
    QVERIFY(MachinePace::wait_for([&] { return !passes.isEmpty(); }, 300000));

    const int after = prepared_answers();
    QCOMPARE(after, before + 1);
    QList<int> banded;
    for (const QTextEdit::ExtraSelection &band : editor.extraSelections())
        banded << band.cursor.blockNumber();
    QList<int> expected;
    for (const QJsonValue diagnostic : command_line())
        expected
            << diagnostic[QLatin1String("range")][QLatin1String("start")][QLatin1String("line")]
                   .toInt();
    QCOMPARE(banded, expected);
    QCOMPARE(expected.size(), 2);
}

// A text that came in whole, as a file opened, is handed over without waiting for an edit, so
// that the first pass finds its report made.
void tst_WorkAhead::textOfAFileOpenedIsHandedOverAtOnce()
{
    TemporaryWorkingDirectory folder;
    QVERIFY(folder.isValid());
    Analyzer analyzer(launcher);
    analyzer.warm_up();
    QVERIFY(MachinePace::wait_for(
        [] { return status().value(QLatin1String("root")).toString() == QDir::currentPath(); },
        30000, 250));
    wait_until_idle();

    QPlainTextEdit editor;
    editor.setPlainText(QString::fromUtf8(faulty));
    analyzer.attach(&editor);
    analyzer.prepare_now(&editor);
    // The helper has handed the text over once the service has acknowledged it, and ends then.
    QVERIFY(MachinePace::wait_for([&] { return analyzer.findChildren<QProcess *>().isEmpty(); },
                                  120000));
    wait_until_idle();
    const int before = status().value(QLatin1String("prepared_answers")).toInt();
    QSignalSpy done(&analyzer, &Analyzer::analysis_done);
    analyzer.run_analysis(&editor);
    QVERIFY(MachinePace::wait_for([&] { return !done.isEmpty(); }, 300000));
    QCOMPARE(status().value(QLatin1String("prepared_answers")).toInt(), before + 1);
    QCOMPARE(editor.extraSelections().size(), 2);
}

// With a service of its own, since this test process is a client of the other one.
void tst_WorkAhead::serviceEndsAfterItsLastClient()
{
    SKIP_WITHOUT_PROGRAM("python"); // the clients are Python programs that sleep
    TemporaryWorkingDirectory folder;
    QVERIFY(folder.isValid());
    const QByteArray shared_service = qgetenv("QUILLMERE_ANALYZER_RUNTIME_DIR");
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(runtime.filePath("own")));
    const auto restore =
        qScopeGuard([&] { qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", shared_service); });
    QProcess first;
    QProcess second;
    for (QProcess *client : {&first, &second}) {
        client->start(QStringLiteral("python"),
                      {QStringLiteral("-c"), QStringLiteral("import time; time.sleep(120)")});
        QVERIFY(client->waitForStarted());
        QCOMPARE(run(launcher, {QStringLiteral("--warm-up"), QStringLiteral("--client"),
                                QString::number(client->processId())})
                     .exit_code,
                 0);
    }
    QCOMPARE(status().value(QLatin1String("clients")).toInt(), 2);

    first.kill();
    first.waitForFinished();
    QVERIFY(MachinePace::wait_for(
        [] { return status().value(QLatin1String("clients")).toInt() == 1; }, 10000, 250));
    QTest::qWait(12000); // longer than the grace period: one client still uses it
    QCOMPARE(run(launcher, {QStringLiteral("--status")}).exit_code, 0);

    second.kill();
    second.waitForFinished();
    QVERIFY(MachinePace::wait_for(
        [] { return run(launcher, {QStringLiteral("--status")}).exit_code == 1; }, 30000, 250));
}

// A change that no rule of the service sees: the interpreter's start-up module takes search paths
// from a text file, which nothing notes, and a path added there makes an import resolve. Warm
// answers go stale, until the service's background check (every second here) asks the command
// line too; from then on the launcher answers what the command line does, and so do the bands of
// the editor's next pass.
void tst_WorkAhead::aChangeNoRuleSeesIsMendedInTime()
{
#ifndef Q_OS_UNIX
    QSKIP("uses the user's site-packages of a Unix Python");
#else
    TemporaryWorkingDirectory folder;
    QVERIFY(folder.isValid());
    const QByteArray shared_service = qgetenv("QUILLMERE_ANALYZER_RUNTIME_DIR");
    const WarmService::UserSite user_site(folder.filePath(QStringLiteral("userbase")));
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(runtime.filePath("checked")));
    qputenv("QUILLMERE_ANALYZER_CHECKS", "1");
    const auto restore = qScopeGuard([&] {
        run(launcher, {QStringLiteral("--stop")});
        qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", shared_service);
        qunsetenv("QUILLMERE_ANALYZER_CHECKS");
    });
    const QString site = user_site.path();
    const QString paths = folder.filePath(QStringLiteral("paths.txt"));
    QVERIFY(QDir().mkpath(site));
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("elsewhere"))));
    write_file(site + QStringLiteral("/usercustomize.py"),
               "import sys\nwith open('" + QFile::encodeName(paths) +
                   "') as listed:\n    sys.path.extend(line.strip() for line in listed if "
                   "line.strip())\n");
    write_file(paths, "");
    write_file(folder.filePath(QStringLiteral("elsewhere/mod.py")), "value = '1'\n");
    const QByteArray text = "from mod import value\nx: int = value\n";
    QVERIFY(WarmService::wait_until_warm(launcher, [&] { pass(text); }));
    const QJsonArray before = command_line();
    QCOMPARE(pass(text), before);

    write_file(paths, QFile::encodeName(folder.filePath(QStringLiteral("elsewhere"))) + '\n');
    const QJsonArray expected = command_line();
    QVERIFY(expected != before);
    const int differences = status().value(QLatin1String("background_differences")).toInt();
    QVERIFY2(pass(text) == before, "a rule saw the change: the case tests nothing of the check");
    // Within the quiet time, the interval and the command line's time.
    QVERIFY(MachinePace::wait_for(
        [&] {
            return status().value(QLatin1String("background_differences")).toInt() > differences;
        },
        60000, 250));

    QPlainTextEdit editor;
    editor.setPlainText(QString::fromUtf8(text));
    Analyzer analyzer(launcher);
    analyzer.set_time_limit_ms(300000);
    analyzer.attach(&editor);
    QSignalSpy done(&analyzer, &Analyzer::analysis_done);
    analyzer.run_analysis(&editor);
    QVERIFY(MachinePace::wait_for([&] { return !done.isEmpty(); }, 300000));
    QList<int> banded;
    for (const QTextEdit::ExtraSelection &band : editor.extraSelections())
        banded << band.cursor.blockNumber();
    QList<int> lines;
    for (const QJsonValue diagnostic : expected)
        lines << diagnostic[QLatin1String("range")][QLatin1String("start")][QLatin1String("line")]
                     .toInt();
    QCOMPARE(banded, lines);
    QCOMPARE(pass(text), expected);
    QVERIFY(WarmService::wait_until_warm(launcher, [&] { pass(text); }));
    QCOMPARE(pass(text), expected);
#endif
}

QTEST_MAIN(tst_WorkAhead)
#include "tst_workahead.moc"
