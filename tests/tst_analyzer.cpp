#include "common/childprocess.h"
#include "common/sourcetext.h"
#include "diagnostics/analyzer.h"
#include "diagnostics/folderpasslock.h"
#include "editor/documentloader.h"
#include "editor/editortab.h"
#include "machinepace.h"
#include "requiredprogram.h"
#include "temporaryworkingdirectory.h"

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

// The real analyzer's passes are not what these tests time: on a busy machine a cold check takes
// longer than a user's bound, so they get a generous one.
static constexpr int busy_machine_limit_ms = 300000;

// Under Wine, the first pass of the warm launcher in this suite, which starts a new service, was
// seen to wait without end when run by CTest (the launcher gone, its end never told, and a warning
// of a QObject made in the runner thread for the application object); the Linux suite runs these
// cases, and the Windows suite runs passes of the real launcher in tst_workahead and tst_ide.
#ifdef Q_OS_WIN
#define SKIP_REAL_ANALYZER_UNDER_WINE()                                                            \
    QSKIP("a first warm pass under Wine did not end here; covered by the Linux suite")
#else
#define SKIP_REAL_ANALYZER_UNDER_WINE() (void)0
#endif

// Each test runs in a fresh temporary working directory; the previous one is restored afterwards.
// The real analyzer is the project's pinned Pyright; `fake_analyzer` prints whatever "report.txt"
// in the working directory holds and logs its calls to "calls.log".
class tst_Analyzer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void realAnalyzerBandsReportedLines();
    void timerWaitsForAPauseInTyping();
    void reports_data();
    void reports();
    void whatTheAnalyzerTellsIsTold();
    void aTextLargerThanTheServiceTakesIsNotHandedOver();
    void bandsSitOnReportedLinesPastWrappedLines();
    void failuresLeaveBandsAndAreToldOnce_data();
    void failuresLeaveBandsAndAreToldOnce();
    void passFollowsWorkingDirectory();
    void passTakesTheExactText();
    void passReplacesALinkInsteadOfWritingThroughIt();
    void windowsInOneFolderTakeTurns();
    void lockLivesOutsideTheFolder();
    void lockOfAnEndedWindowIsTakenOver();
    void inputLeavesAPassRunning_data();
    void inputLeavesAPassRunning();
    void reportOfAnEditedTextLandsOnMovedLines();
    void closedTabEndsItsPass();
    void passWaitsForARunningScript();
    void passWaitsForTheWholeFile();

private:
    static void run_pass(Analyzer &analyzer, QPlainTextEdit &editor);
    static QList<int> banded_lines(const QPlainTextEdit &editor);
    static QByteArray report_on(const QList<int> &lines);
    void write_report(const QByteArray &report) const;
    void write_report_of_call(int call, const QByteArray &report) const;
    void write_sleep(int seconds) const;
    void hold_calls() const;
    void release_call(int call) const;
    QStringList calls() const;

    std::unique_ptr<TemporaryWorkingDirectory> dir;
};

void tst_Analyzer::init()
{
    dir = std::make_unique<TemporaryWorkingDirectory>();
    QVERIFY(dir->isValid());
}

void tst_Analyzer::cleanup()
{
    dir.reset();
}

// Starts a pass and waits for it to end, however long a busy machine takes.
void tst_Analyzer::run_pass(Analyzer &analyzer, QPlainTextEdit &editor)
{
    QSignalSpy done(&analyzer, &Analyzer::analysis_done);
    analyzer.run_analysis(&editor);
    QVERIFY(done.wait(busy_machine_limit_ms));
    QCOMPARE(done.first().first().value<QPlainTextEdit *>(), &editor);
    QVERIFY(!analyzer.analysing());
}

// The lines carrying a band, checking on the way that every band has the band's look and
// selects nothing.
QList<int> tst_Analyzer::banded_lines(const QPlainTextEdit &editor)
{
    QList<int> lines;
    const auto selections = editor.extraSelections();
    for (const QTextEdit::ExtraSelection &band : selections) {
        if (band.format.background().color() != QColor(QStringLiteral("#3b1f1f")) ||
            !band.format.property(QTextFormat::FullWidthSelection).toBool() ||
            band.cursor.hasSelection() || band.cursor.positionInBlock() != 0)
            return {-1};
        lines.append(band.cursor.blockNumber());
    }
    return lines;
}

void tst_Analyzer::write_report(const QByteArray &report) const
{
    QFile file(QStringLiteral("report.txt"));
    if (report.isNull()) {
        file.remove();
        return;
    }
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(report);
}

// A report with a diagnostic on each of `lines`.
QByteArray tst_Analyzer::report_on(const QList<int> &lines)
{
    QByteArrayList diagnostics;
    for (const int line : lines)
        diagnostics.append("{\"range\": {\"start\": {\"line\": " + QByteArray::number(line) +
                           "}}}");
    return "{\"generalDiagnostics\": [" + diagnostics.join(", ") + "]}";
}

void tst_Analyzer::write_report_of_call(int call, const QByteArray &report) const
{
    QFile file(QStringLiteral("report%1.txt").arg(call));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(report);
}

// From now on each call of the fake analyzer waits until release_call() lets it answer.
void tst_Analyzer::hold_calls() const
{
    QFile file(QStringLiteral("hold.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
}

void tst_Analyzer::release_call(int call) const
{
    QFile file(QStringLiteral("go%1.txt").arg(call));
    QVERIFY(file.open(QIODevice::WriteOnly));
}

void tst_Analyzer::write_sleep(int seconds) const
{
    QFile file(QStringLiteral("sleep.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::number(seconds));
}

QStringList tst_Analyzer::calls() const
{
    QFile log(QStringLiteral("calls.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void tst_Analyzer::realAnalyzerBandsReportedLines()
{
    SKIP_REAL_ANALYZER_UNDER_WINE();
    Analyzer analyzer;
    analyzer.set_time_limit_ms(busy_machine_limit_ms);
    QSignalSpy failed(&analyzer, &Analyzer::failed);
    QPlainTextEdit editor;
    editor.setPlainText(QStringLiteral("x: int = 'a'\nprint(undefined_name)\ny = 1\n"));
    QTextCursor selection(editor.document());
    selection.setPosition(2);
    selection.setPosition(5, QTextCursor::KeepAnchor);
    editor.setTextCursor(selection);

    run_pass(analyzer, editor);
    QCOMPARE(banded_lines(editor), (QList<int>{0, 1}));
    QCOMPARE(editor.textCursor(), selection);
    QVERIFY(QFileInfo::exists(QStringLiteral("temp_analysis.py")));

    // The next pass replaces the bands.
    editor.setPlainText(QStringLiteral("x: int = 1\nprint(undefined_name)\ny = 1\n"));
    run_pass(analyzer, editor);
    QCOMPARE(banded_lines(editor), QList<int>{1});

    editor.setPlainText(QStringLiteral("x: int = 1\nprint(x)\n"));
    run_pass(analyzer, editor);
    QCOMPARE(banded_lines(editor), QList<int>());
    QCOMPARE(failed.count(), 0);
}

void tst_Analyzer::timerWaitsForAPauseInTyping()
{
    write_report("{\"generalDiagnostics\": []}");
    Analyzer analyzer(QStringLiteral(FAKE_ANALYZER));
    QPlainTextEdit editor;
    editor.setPlainText(QStringLiteral("filled before attaching"));
    analyzer.attach(&editor);
    auto *timer = editor.findChild<QTimer *>(QStringLiteral("analysis_timer"));
    QVERIFY(timer);
    QCOMPARE(timer->interval(), 1200);
    QVERIFY(timer->isSingleShot());
    QVERIFY(!timer->isActive());

    // Keep typing every 500 ms: the pass waits for 1200 ms without a change. (A machine too busy
    // to come back within the pause has let the pass run, as it should: nothing left to show.)
    QElapsedTimer clock;
    for (int i = 0; i < 3; ++i) {
        editor.insertPlainText(QStringLiteral("x"));
        clock.start();
        QVERIFY(timer->isActive());
        QVERIFY(timer->remainingTime() > 1000);
        QTest::qWait(500);
        if (clock.elapsed() >= 1200)
            QSKIP("the machine was too busy to type again within the pause");
        QCOMPARE(calls(), QStringList());
    }
    QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, 3000);
    QVERIFY2(clock.elapsed() >= 1200, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(calls().first(), QStringLiteral("temp_analysis.py --outputjson"));
    QVERIFY(!timer->isActive());
}

void tst_Analyzer::reports_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<QList<int>>("lines");

    const auto at = [](const char *line) {
        return QByteArray("{\"range\": {\"start\": {\"line\": ") + line + "}}}";
    };
    QTest::newRow("empty array") << QByteArray("{\"generalDiagnostics\": []}") << QList<int>();
    QTest::newRow("member missing") << QByteArray("{\"version\": \"1\"}") << QList<int>();
    QTest::newRow("lines in order, repeats kept")
        << "{\"generalDiagnostics\": [" + at("2") + "," + at("0") + "," + at("2") + "]}"
        << QList<int>{2, 0, 2};
    QTest::newRow("unusable lines skipped")
        << "{\"generalDiagnostics\": [" + at("-1") + "," + at("\"1\"") + "," + at("1.5") + "," +
               at("3") + "," + at("99") + ", {}, 7, {\"range\": {}}," + at("1") + "]}"
        << QList<int>{1};
}

void tst_Analyzer::reports()
{
    QFETCH(QByteArray, report);
    QFETCH(QList<int>, lines);
    QPlainTextEdit editor;
    editor.setPlainText(QStringLiteral("a\nb\nc")); // lines 0 to 2
    editor.setExtraSelections({QTextEdit::ExtraSelection{QTextCursor(editor.document()), {}}});

    QCOMPARE(Analyzer::show_diagnostics(&editor, QString::fromUtf8(report)), QString());
    QCOMPARE(banded_lines(editor), lines);
}

// A line the analyzer writes on its standard error for the user is told, with the report shown;
// anything else it writes there (the command line's own messages) is not.
void tst_Analyzer::whatTheAnalyzerTellsIsTold()
{
    Analyzer analyzer(QStringLiteral(FAKE_ANALYZER));
    QSignalSpy told(&analyzer, &Analyzer::told);
    QSignalSpy failed(&analyzer, &Analyzer::failed);
    QFile errors(QStringLiteral("stderr.txt"));
    QVERIFY(errors.open(QIODevice::WriteOnly));
    errors.write(
        "No configuration file found.\nquillmere-analyzer: warm checks are off: no room\n");
    errors.close();
    write_report(report_on({1}));
    QPlainTextEdit editor;
    editor.setPlainText(QStringLiteral("a\nb\nc"));
    run_pass(analyzer, editor);
    QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));
    QCOMPARE(banded_lines(editor), QList<int>{1});
    QCOMPARE(told.size(), 1);
    QCOMPARE(told.first().first().toString(),
             QStringLiteral("The analyzer says: warm checks are off: no room"));
}

// A text larger than the service takes, in the bytes of UTF-8 it is written as, is not handed over
// ahead, neither when it comes in nor after a change: the helper would pipe it over on every pause
// only to be refused. (Counted in characters it is below the limit.) A small text is.
void tst_Analyzer::aTextLargerThanTheServiceTakesIsNotHandedOver()
{
    // The stand-in, under the warm launcher's name, so that the analyzer works ahead.
    const QString helper = dir->filePath(QStringLiteral("quillmere-analyzer"));
    QVERIFY(QFile::copy(QStringLiteral(FAKE_ANALYZER), helper));
    Analyzer analyzer(helper);
    QVERIFY(analyzer.works_ahead());
    QPlainTextEdit editor;
    analyzer.attach(&editor);
    const auto helpers = [&analyzer] { return analyzer.findChildren<QProcess *>().size(); };

    editor.setPlainText(QStringLiteral("x = 1\n"));
    analyzer.prepare_now(&editor);
    QCOMPARE(helpers(), 1);
    QVERIFY(MachinePace::wait_for([&] { return helpers() == 0; }, 60000)); // it has handed over

    // Two bytes each: 9 MB of UTF-8 in 4.5 million characters.
    const QString large(qsizetype(4500) * 1000, QChar(0xe9));
    editor.setPlainText(large);
    analyzer.prepare_now(&editor);
    QCOMPARE(helpers(), 0);
    auto *prepare_timer = editor.findChild<QTimer *>(QStringLiteral("prepare_timer"));
    QVERIFY(prepare_timer);
    editor.insertPlainText(QStringLiteral("y"));
    QVERIFY(prepare_timer->isActive());
    QVERIFY(MachinePace::wait_for([&] { return !prepare_timer->isActive(); }, 60000));
    QCOMPARE(helpers(), 0);
}

// The report counts lines of the text, not lines on screen: a line that wraps must not move the
// bands after it, now or after a resize changes the wrapping.
void tst_Analyzer::bandsSitOnReportedLinesPastWrappedLines()
{
    SKIP_REAL_ANALYZER_UNDER_WINE();
    QPlainTextEdit editor;
    editor.resize(300, 400);
    editor.setPlainText(QStringLiteral("message = \"") + QString(200, QLatin1Char('a')) +
                        QStringLiteral("\"\ny: int = \"s\"\nz = 1\nw: str = 2\n"));
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    QVERIFY(editor.document()->firstBlock().lineCount() > 2);

    // The band's colour shows at the right edge of the block's first line, and nowhere else.
    const QColor band(QStringLiteral("#3b1f1f"));
    const auto painted = [&editor, &band](int block_number) {
        const QTextBlock block = editor.document()->findBlockByNumber(block_number);
        const QImage image = editor.viewport()->grab().toImage();
        const QRect line = editor.cursorRect(QTextCursor(block));
        const QPoint probe(editor.viewport()->width() - 4, line.center().y());
        const qreal ratio = image.devicePixelRatio();
        return image.pixelColor(probe * ratio) == band;
    };

    Analyzer analyzer;
    analyzer.set_time_limit_ms(busy_machine_limit_ms);
    run_pass(analyzer, editor);
    QCOMPARE(banded_lines(editor), (QList<int>{1, 3}));
    QVERIFY(painted(1));
    QVERIFY(painted(3));
    QVERIFY(!painted(0));
    QVERIFY(!painted(2));

    for (const int width : {900, 160, 300}) {
        editor.resize(width, 400);
        QCoreApplication::processEvents();
        QCOMPARE(banded_lines(editor), (QList<int>{1, 3}));
        QVERIFY(painted(1));
        QVERIFY(!painted(0));
    }
}

void tst_Analyzer::failuresLeaveBandsAndAreToldOnce_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("report"); // a null array: no report.txt, so no output
    QTest::addColumn<QString>("reason");

    const QString fake = QStringLiteral(FAKE_ANALYZER);
    QTest::newRow("bad json") << fake << QByteArray("{\"generalDiagnostics\": [") << "not JSON";
    QTest::newRow("not an object") << fake << QByteArray("[1, 2]") << "not a JSON object";
    QTest::newRow("no output") << fake << QByteArray() << "printed nothing";
    QTest::newRow("report too large")
        << fake << QByteArray("{\"generalDiagnostics\": [") + QByteArray(65 << 20, ' ') + "]}"
        << "larger than 64 MiB";
#ifdef Q_OS_WIN
    const QString missing = QStringLiteral("./no-analyzer.exe"); // started only with its suffix
#else
    const QString missing = QStringLiteral("./no-analyzer");
#endif
    QTest::newRow("cannot start") << missing << QByteArray("{}") << "cannot start";
    // "sleep" makes the fake analyzer wait for ten minutes before it prints its report.
    QTest::newRow("takes longer than the bound")
        << QStringLiteral(FAKE_ANALYZER) << QByteArray("sleep")
        << "it took longer than 3 seconds; the check was abandoned";
}

void tst_Analyzer::failuresLeaveBandsAndAreToldOnce()
{
    QFETCH(QString, program);
    QFETCH(QByteArray, report);
    QFETCH(QString, reason);
    Analyzer analyzer(program);
    // Only the row about the time bound may meet it, a short one; the others fail for what they
    // print, however slowly a busy machine (or Wine's pipes) carries it.
    analyzer.set_time_limit_ms(report == "sleep" ? 3000 : busy_machine_limit_ms);
    QSignalSpy failed(&analyzer, &Analyzer::failed);
    QPlainTextEdit editor;
    editor.setPlainText(QStringLiteral("a\nb\nc"));
    QVERIFY(Analyzer::show_diagnostics(
                &editor, QStringLiteral("{\"generalDiagnostics\": [{\"range\": {\"start\": "
                                        "{\"line\": 1}}}]}"))
                .isEmpty());

    const auto write_failing = [&] {
        if (report == "sleep") {
            write_sleep(600);
            write_report("{}");
        } else {
            write_report(report);
        }
    };
    write_failing();
    run_pass(analyzer, editor);
    run_pass(analyzer, editor);
    QCOMPARE(banded_lines(editor), QList<int>{1});
    QCOMPARE(failed.count(), 1);
    const QString message = failed.first().first().toString();
    QVERIFY2(message.contains(reason) && message.contains(QDir::toNativeSeparators(program)),
             qPrintable(message));

    // A pass of the same analyzer that works again re-arms the message for the next failure. A
    // program that could not start is put in place for it and taken away again.
    const bool missing = !QFileInfo::exists(program);
    if (missing)
        QVERIFY(QFile::copy(QStringLiteral(FAKE_ANALYZER), program));
    QFile::remove(QStringLiteral("sleep.txt"));
    write_report("{}");
    run_pass(analyzer, editor);
    QCOMPARE(banded_lines(editor), QList<int>());
    QCOMPARE(failed.count(), 1);
    if (missing)
        QVERIFY(QFile::remove(program));
    write_failing();
    run_pass(analyzer, editor);
    run_pass(analyzer, editor);
    QCOMPARE(failed.count(), 2);
    QCOMPARE(failed.last().first().toString(), message);
}

void tst_Analyzer::passFollowsWorkingDirectory()
{
    write_report("{}");
    QVERIFY(QDir().mkdir(QStringLiteral("sub")));
    Analyzer analyzer(QStringLiteral(FAKE_ANALYZER));
    QPlainTextEdit editor;
    editor.setPlainText(QStringLiteral("first"));
    run_pass(analyzer, editor);

    QVERIFY(QDir::setCurrent(QStringLiteral("sub")));
    editor.setPlainText(QStringLiteral("second"));
    run_pass(analyzer, editor);

    QFile old_file(dir->filePath(QStringLiteral("temp_analysis.py")));
    QFile new_file(dir->filePath(QStringLiteral("sub/temp_analysis.py")));
    QVERIFY(old_file.open(QIODevice::ReadOnly) && new_file.open(QIODevice::ReadOnly));
    QCOMPARE(old_file.readAll(), QByteArray("first"));
    QCOMPARE(new_file.readAll(), QByteArray("second"));
    QCOMPARE(calls(), QStringList{QStringLiteral("temp_analysis.py --outputjson")}); // in sub
}

// A string holding U+2028 is valid Python; toPlainText() would have turned it into a line break
// inside the string, and the analyzer would have reported a line that is fine.
void tst_Analyzer::passTakesTheExactText()
{
    SKIP_REAL_ANALYZER_UNDER_WINE();
    Analyzer analyzer;
    analyzer.set_time_limit_ms(busy_machine_limit_ms);
    QSignalSpy failed(&analyzer, &Analyzer::failed);
    QPlainTextEdit editor;
    const QString text = QStringLiteral("s = 'a\u2028b\u00A0c'\nprint(s)\n");
    editor.setPlainText(text);
    run_pass(analyzer, editor);
    QCOMPARE(failed.count(), 0);
    QFile file(QStringLiteral("temp_analysis.py"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), SourceText::encode(text));
    QCOMPARE(banded_lines(editor), QList<int>());
}

void tst_Analyzer::passReplacesALinkInsteadOfWritingThroughIt()
{
    write_report("{}");
    QFile victim(QStringLiteral("victim.py"));
    QVERIFY(victim.open(QIODevice::WriteOnly));
    victim.write("precious\n");
    victim.close();
    QVERIFY(QFile::link(QStringLiteral("victim.py"), QStringLiteral("temp_analysis.py")));
    Analyzer analyzer(QStringLiteral(FAKE_ANALYZER));
    QPlainTextEdit editor;
    editor.setPlainText(QStringLiteral("x = 1\n"));
    run_pass(analyzer, editor);

    QVERIFY(victim.open(QIODevice::ReadOnly));
    QCOMPARE(victim.readAll(), QByteArray("precious\n"));
    QVERIFY(!QFileInfo(QStringLiteral("temp_analysis.py")).isSymLink());
    QFile written(QStringLiteral("temp_analysis.py"));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), SourceText::encode(QStringLiteral("x = 1\n")));
    QCOMPARE(calls(), QStringList{QStringLiteral("temp_analysis.py --outputjson")});
}

// Two windows in one folder write the same temp_analysis.py: each pass must get the report of its
// own text. The other window is another process, as it is in use; the analyzer takes 100 ms
// between reading the file and printing it, time enough for the other window to write it.
void tst_Analyzer::windowsInOneFolderTakeTurns()
{
    QFile echo(QStringLiteral("echo.txt"));
    QVERIFY(echo.open(QIODevice::WriteOnly));
    echo.close();
    const int passes = 8;
    QProcess other;
    other.start(
        QStringLiteral(ANALYSIS_WINDOW),
        {QStringLiteral(FAKE_ANALYZER), QStringLiteral("other = 2\n"), QString::number(passes)});
    QVERIFY(other.waitForStarted());
    Analyzer analyzer(QStringLiteral(FAKE_ANALYZER));
    const QString text = QStringLiteral("mine = 1\n");
    int crossed = 0;
    QString last_crossed;
    for (int pass = 0; pass < passes; ++pass) {
        const Analyzer::Output output = analyzer.analyze_code(text);
        QVERIFY2(output.ok, qPrintable(output.error));
        if (SourceText::decode(output.report.toUtf8()) != text) { // line ends as the file has them
            ++crossed;
            last_crossed = output.report;
        }
    }
    // The other window may have ended during these passes, its end seen by their event loops.
    QVERIFY(other.state() == QProcess::NotRunning || other.waitForFinished(60000));
    QCOMPARE(other.exitStatus(), QProcess::NormalExit);
    QVERIFY2(
        crossed == 0,
        qPrintable(
            QStringLiteral("%1 crossed, the last reported %2").arg(crossed).arg(last_crossed)));
    QCOMPARE(other.exitCode(), 0); // its passes crossed by none of these either
    QVERIFY(!QFileInfo::exists(FolderPassLock::lock_file_of(QStringLiteral("temp_analysis.py"))));
}

// While a pass holds the folder's turn, the folder holds only what the pass writes there: the lock
// is a file of the user's own elsewhere, the same for every way of naming the folder, and it goes
// when the pass ends.
void tst_Analyzer::lockLivesOutsideTheFolder()
{
    write_report(report_on({0}));
    hold_calls();
    Analyzer analyzer(QStringLiteral(FAKE_ANALYZER));
    QSignalSpy done(&analyzer, &Analyzer::analysis_done);
    QPlainTextEdit editor;
    editor.setPlainText(QStringLiteral("x = 1\n"));
    analyzer.attach(&editor);
    analyzer.run_analysis(&editor);
    QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, busy_machine_limit_ms);

    const QStringList everything = QDir().entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    QCOMPARE(everything,
             (QStringList{QStringLiteral("calls.log"), QStringLiteral("hold.txt"),
                          QStringLiteral("report.txt"), QStringLiteral("temp_analysis.py")}));
    const QString lock = FolderPassLock::lock_file_of(QStringLiteral("temp_analysis.py"));
    QVERIFY2(QFileInfo::exists(lock), qPrintable(lock));
    QVERIFY2(!lock.startsWith(dir->path()), qPrintable(lock));
    // Named relative to the working directory, absolutely, or through a link to the folder: one
    // lock.
    QCOMPARE(FolderPassLock::lock_file_of(dir->filePath(QStringLiteral("temp_analysis.py"))), lock);
#ifdef Q_OS_UNIX
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString link = elsewhere.filePath(QStringLiteral("link"));
    QVERIFY(QFile::link(dir->path(), link));
    QCOMPARE(FolderPassLock::lock_file_of(link + QStringLiteral("/temp_analysis.py")), lock);
#endif
    QVERIFY(FolderPassLock::lock_file_of(QStringLiteral("other.py")) != lock);

    release_call(1);
    QVERIFY(done.wait(busy_machine_limit_ms));
    QCOMPARE(banded_lines(editor), QList<int>{0});
    QVERIFY(!QFileInfo::exists(lock));
}

// A window that ended while it held the lock (killed in the middle of a pass) holds up nobody.
void tst_Analyzer::lockOfAnEndedWindowIsTakenOver()
{
    SKIP_WITHOUT_PROGRAM("python3");
    QProcess ended;
    ended.start(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral("pass")});
    QVERIFY(ended.waitForFinished());
    const qint64 gone_pid = ended.processId() > 0 ? ended.processId() : 999999;
    QFile lock(FolderPassLock::lock_file_of(QStringLiteral("temp_analysis.py")));
    QVERIFY(lock.open(QIODevice::WriteOnly));
    // QLockFile's own format: process id, application name, host name.
    lock.write(QByteArray::number(gone_pid) + "\nquillmere\n" +
               QSysInfo::machineHostName().toUtf8() + "\n");
    lock.close();
    write_report("{}");
    Analyzer analyzer(QStringLiteral(FAKE_ANALYZER));
    QElapsedTimer timer;
    timer.start();
    const Analyzer::Output output = analyzer.analyze_code(QStringLiteral("x = 1\n"));
    QVERIFY2(output.ok, qPrintable(output.error));
    QVERIFY(timer.elapsed() < FolderPassLock::wait_ms);
    QVERIFY(!lock.exists());
}

// While the analyzer runs, the event loop goes on and input aimed at the window is handled at
// once, as usual, while the pass goes on: keys, shortcuts, clicks, the wheel and the scroll bar.
// The pass ends with its report when the analyzer answers.
void tst_Analyzer::inputLeavesAPassRunning_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("text"); // the editor's first line afterwards

    QTest::newRow("key") << "key"
                         << "texta";
    QTest::newRow("shortcut") << "shortcut"
                              << "text";
    QTest::newRow("mouse button") << "click"
                                  << "text";
    QTest::newRow("wheel") << "wheel"
                           << "text";
    QTest::newRow("scroll bar") << "scroll bar"
                                << "text";
}

void tst_Analyzer::inputLeavesAPassRunning()
{
    QFETCH(QString, input);
    QFETCH(QString, text);
    write_report(report_on({1}));
    hold_calls();
    Analyzer analyzer(QStringLiteral(FAKE_ANALYZER));
    QSignalSpy failed(&analyzer, &Analyzer::failed);
    QSignalSpy done(&analyzer, &Analyzer::analysis_done);
    QPlainTextEdit editor;
    auto *shortcut = new QAction(&editor);
    shortcut->setShortcut(QKeySequence(QStringLiteral("Ctrl+S")));
    QSignalSpy triggered(shortcut, &QAction::triggered);
    editor.addAction(shortcut);
    editor.setPlainText(QStringLiteral("text\n").repeated(200).chopped(1));
    analyzer.attach(&editor);
    editor.resize(300, 200);
    editor.show();
    editor.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&editor));
    editor.moveCursor(QTextCursor::Start);
    editor.moveCursor(QTextCursor::EndOfLine);

    analyzer.run_analysis(&editor);
    QVERIFY(analyzer.analysing()); // the call returned while the analyzer runs
    QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, busy_machine_limit_ms);
    const QString lock = FolderPassLock::lock_file_of(QStringLiteral("temp_analysis.py"));
    QVERIFY(QFileInfo::exists(lock));

    const int scrolled = editor.verticalScrollBar()->value();
    if (input == QLatin1String("key")) {
        QTest::keyClick(editor.windowHandle(), Qt::Key_A);
    } else if (input == QLatin1String("shortcut")) {
        QTest::keyClick(editor.windowHandle(), Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(triggered.count(), 1);
    } else if (input == QLatin1String("click")) {
        QTest::mouseClick(editor.windowHandle(), Qt::LeftButton, {},
                          editor.viewport()->geometry().center());
    } else if (input == QLatin1String("scroll bar")) {
        QScrollBar *bar = editor.verticalScrollBar();
        const QPoint below_handle(bar->width() / 2, bar->height() - bar->width() * 3 / 2);
        QTest::mouseClick(editor.windowHandle(), Qt::LeftButton, {},
                          bar->mapTo(&editor, below_handle));
        QTRY_VERIFY(bar->value() > scrolled);
    } else {
        const QPoint at = editor.viewport()->geometry().center();
        QWheelEvent wheel(at, editor.mapToGlobal(at), {}, {0, -120}, Qt::NoButton, {},
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(editor.windowHandle(), &wheel);
        QVERIFY(editor.verticalScrollBar()->value() > scrolled);
    }
    QCOMPARE(editor.document()->toPlainText().section(QLatin1Char('\n'), 0, 0), text);
    QVERIFY(analyzer.analysing());
    QCOMPARE(done.count(), 0);

    release_call(1);
    QVERIFY(done.wait(busy_machine_limit_ms));
    QCOMPARE(banded_lines(editor), QList<int>{1});
    QVERIFY(!QFileInfo::exists(lock));
    QCOMPARE(failed.count(), 0);
}

// A report that comes after the text was edited is shown on the lines the analysed text had,
// where they stand now: a line added above moves the bands below it, and a band whose line was
// deleted is left out. A pass due meanwhile starts as soon as the first one has ended, with the
// text as it is then, and its report replaces the older one's.
void tst_Analyzer::reportOfAnEditedTextLandsOnMovedLines()
{
    write_report_of_call(1, report_on({2, 5, 8}));
    write_report_of_call(2, report_on({0}));
    hold_calls();
    Analyzer analyzer(QStringLiteral(FAKE_ANALYZER));
    QSignalSpy done(&analyzer, &Analyzer::analysis_done);
    QPlainTextEdit editor;
    QStringList lines;
    for (int line = 0; line < 10; ++line)
        lines.append(QStringLiteral("line%1").arg(line));
    editor.setPlainText(lines.join(QLatin1Char('\n')));
    editor.show();
    editor.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&editor));

    analyzer.run_analysis(&editor);
    QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, busy_machine_limit_ms);
    // While the analyzer works: a line typed above all, and line 5 deleted.
    QWindow *window = editor.windowHandle();
    editor.moveCursor(QTextCursor::Start);
    for (const char key : QByteArray("import os"))
        QTest::keyClick(window, key);
    QTest::keyClick(window, Qt::Key_Return);
    for (int down = 0; down < 5; ++down)
        QTest::keyClick(window, Qt::Key_Down);
    QTest::keyClick(window, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(window, Qt::Key_Delete);
    const QString edited = EditorTab::text(&editor);
    QCOMPARE(edited.section(QLatin1Char('\n'), 5, 6), QStringLiteral("line4\nline6"));
    analyzer.run_analysis(&editor); // due, after the pause
    QVERIFY(analyzer.analysing());
    QCOMPARE(calls().size(), 1);

    release_call(1);
    QVERIFY(done.wait(busy_machine_limit_ms));
    QCOMPARE(banded_lines(editor), (QList<int>{3, 8})); // lines 2 and 8; line 5 is gone
    QVERIFY(analyzer.analysing());                      // the pass due started at once
    QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 2, busy_machine_limit_ms);
    QCOMPARE(SourceText::read(QStringLiteral("temp_analysis.py")).text, edited);

    release_call(2);
    QVERIFY(done.wait(busy_machine_limit_ms));
    QCOMPARE(banded_lines(editor), QList<int>{0});
    QCOMPARE(done.count(), 2);
}

// Closing a tab during its pass ends the pass: the analyzer is stopped and the pass due in another
// tab starts at once.
void tst_Analyzer::closedTabEndsItsPass()
{
    write_report(report_on({0}));
    hold_calls();
    Analyzer analyzer(QStringLiteral(FAKE_ANALYZER));
    QSignalSpy done(&analyzer, &Analyzer::analysis_done);
    auto closed = std::make_unique<QPlainTextEdit>(QStringLiteral("closed = 1\n"));
    QPlainTextEdit other(QStringLiteral("other = 2\n"));
    analyzer.run_analysis(closed.get());
    QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, busy_machine_limit_ms);
    analyzer.run_analysis(&other);
    closed.reset();
    QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 2, busy_machine_limit_ms);
    QCOMPARE(SourceText::read(QStringLiteral("temp_analysis.py")).text,
             QStringLiteral("other = 2\n"));
    release_call(2);
    QVERIFY(done.wait(busy_machine_limit_ms));
    QCOMPARE(done.count(), 1);
    QCOMPARE(done.first().first().value<QPlainTextEdit *>(), &other);
    QCOMPARE(banded_lines(other), QList<int>{0});
}

// A pass that falls due while another program run holds the window waits for it, and then
// comes.
void tst_Analyzer::passWaitsForARunningScript()
{
    SKIP_WITHOUT_PROGRAM("python");
    write_report("{}");
    Analyzer analyzer(QStringLiteral(FAKE_ANALYZER));
    QPlainTextEdit editor;
    analyzer.attach(&editor);
    editor.setPlainText(QStringLiteral("x"));
    auto *timer = editor.findChild<QTimer *>(QStringLiteral("analysis_timer"));
    if (!timer)
        QFAIL("the editor has no analysis timer");
    QVERIFY(timer->isActive());
    const auto run =
        ChildProcess::run(QStringLiteral("python"),
                          {QStringLiteral("-c"), QStringLiteral("import time; time.sleep(2.5)")});
    QVERIFY(run.started);
    QVERIFY(!QFileInfo::exists(QStringLiteral("temp_analysis.py")));
    QVERIFY(calls().isEmpty());
    QVERIFY(timer->isActive());
    QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, 10000);
}

// A pass that falls due while the editor's file still comes in waits until all of it is in: it
// checks the whole text, never a part of it.
void tst_Analyzer::passWaitsForTheWholeFile()
{
    write_report("{}");
    Analyzer analyzer(QStringLiteral(FAKE_ANALYZER));
    QPlainTextEdit editor;
    analyzer.attach(&editor);
    QStringList rest; // the parts still to come; none yet
    bool last_given = false;
    auto *loader = new DocumentLoader(
        &editor,
        [&]() -> std::optional<QString> {
            if (!rest.isEmpty())
                return rest.takeFirst();
            return last_given ? std::nullopt : std::optional<QString>(QString());
        },
        QStringLiteral("x = 1\n"));
    QSignalSpy finished(loader, &DocumentLoader::finished);
    auto *timer = editor.findChild<QTimer *>(QStringLiteral("analysis_timer"));
    if (!timer)
        QFAIL("the editor has no analysis timer");
    QTRY_COMPARE(EditorTab::text(&editor), QStringLiteral("x = 1\n"));
    QVERIFY(!timer->isActive());

    QTest::keyClick(&editor, Qt::Key_Y);
    QSignalSpy due(timer, &QTimer::timeout);
    QTRY_VERIFY_WITH_TIMEOUT(due.count() > 0, 10 * Analyzer::delay_ms);
    QVERIFY(!analyzer.analysing());
    QVERIFY(calls().isEmpty());
    QVERIFY(timer->isActive()); // it looks again later

    rest = {QStringLiteral("z = 2\n")};
    last_given = true;
    QTRY_COMPARE(finished.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(calls().size(), 1, 10 * Analyzer::delay_ms);
    QCOMPARE(SourceText::read(QStringLiteral("temp_analysis.py")).text,
             QStringLiteral("yx = 1\nz = 2\n"));
}

QTEST_MAIN(tst_Analyzer)
#include "tst_analyzer.moc"
