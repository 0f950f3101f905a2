#include "analyzer/backgroundcheck.h"
#include "analyzer/pyrightlocation.h"
#include "machinepace.h"
#include "temporaryworkingdirectory.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

// When the service checks a warm answer against the command line, and what it tells of it, with a
// stand-in for the command line that logs each call (its arguments and priority) and prints the
// report the test gives it. Quiet times and intervals are short here; the service's are seconds.
class tst_BackgroundCheck : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void checksOnceQuietAtTheLowestPriority();
    void differenceIsToldWithWhatDiffers();
    void nothingIsToldWithoutAFairComparison_data();
    void nothingIsToldWithoutAFairComparison();
    void busyWorkHoldsTheCheckBack();
    void oneAtATimeAndOncePerInterval();
    void aCheckStandsStillWhileTheServiceIsAsked();
    void turnedOffByTheEnvironment();

private:
    BackgroundCheck::Answer answer(const QString &key, const QJsonArray &diagnostics,
                                   const QByteArray &text = "x = 1\nprint(undefined_name)\n") const;
    void make_check(int quiet_ms);
    static void write(const QString &name, const QByteArray &content);
    static QStringList calls();

    std::unique_ptr<TemporaryWorkingDirectory> dir;
    std::unique_ptr<BackgroundCheck> check;
    bool busy = false;
    bool holds = true;
};

static const QJsonArray one_error{
    QJsonObject{{"file", "temp_analysis.py"},
                {"severity", "error"},
                {"message", "\"undefined_name\" is not defined"},
                {"range", QJsonObject{{"start", QJsonObject{{"line", 1}, {"character", 6}}},
                                      {"end", QJsonObject{{"line", 1}, {"character", 20}}}}}}};

static QByteArray report_of(const QJsonArray &diagnostics)
{
    return QJsonDocument(QJsonObject{{"generalDiagnostics", diagnostics}}).toJson();
}

void tst_BackgroundCheck::init()
{
    dir = std::make_unique<TemporaryWorkingDirectory>();
    QVERIFY(dir->isValid());
    write(QStringLiteral("temp_analysis.py"), "x = 1\nprint(undefined_name)\n");
    busy = false;
    holds = true;
    make_check(300);
}

void tst_BackgroundCheck::make_check(int quiet_ms)
{
    BackgroundCheck::Settings settings;
    settings.quiet_ms = quiet_ms;
    settings.interval_ms = 4000;
    settings.program = PyrightLocation::node();
    settings.arguments = {QStringLiteral(FAKE_COMMAND_LINE)};
    settings.runtime_folder = dir->path();
    check = std::make_unique<BackgroundCheck>(
        settings, [this](const QString &) { return busy; },
        [this](const BackgroundCheck::Answer &) { return holds; });
}

void tst_BackgroundCheck::cleanup()
{
    check.reset();
    dir.reset();
}

BackgroundCheck::Answer tst_BackgroundCheck::answer(const QString &key,
                                                    const QJsonArray &diagnostics,
                                                    const QByteArray &text) const
{
    return {key,
            dir->path(),
            dir->filePath(QStringLiteral("temp_analysis.py")),
            QString::fromUtf8(text),
            {},
            {},
            diagnostics,
            7};
}

void tst_BackgroundCheck::write(const QString &name, const QByteArray &content)
{
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// The stand-in's calls: "ARGUMENTS\tNICE\tPOLICY\tSTARTED\tENDED" each.
QStringList tst_BackgroundCheck::calls()
{
    QFile log(QStringLiteral("calls.log"));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A warm answer is checked once the key has been quiet for a while, not while it is asked about,
// with the file's name as the launcher gives it, at the lowest priority; the same report agrees.
void tst_BackgroundCheck::checksOnceQuietAtTheLowestPriority()
{
    make_check(3000); // far longer than the steps between two questions, however busy
    write(QStringLiteral("report.json"), report_of(one_error));
    QSignalSpy agrees(check.get(), &BackgroundCheck::agrees);
    QSignalSpy differs(check.get(), &BackgroundCheck::differs);
    check->note_answer(answer(QStringLiteral("key"), one_error));
    // Asked about again and again: no check meanwhile.
    for (int i = 0; i < 10; ++i) {
        QTest::qWait(100);
        check->note_activity(QStringLiteral("key"));
    }
    QVERIFY(calls().isEmpty());
    QVERIFY(MachinePace::wait_for([&] { return !agrees.isEmpty(); }, 30000));
    QCOMPARE(agrees.first().first().toString(), QStringLiteral("key"));
    QVERIFY(differs.isEmpty());
    QCOMPARE(check->checks(), 1);
    QCOMPARE(check->differences(), 0);
    const QStringList fields = calls().value(0).split(QLatin1Char('\t'));
    QCOMPARE(fields.value(0), QStringLiteral("temp_analysis.py --outputjson"));
#ifdef Q_OS_UNIX
    QCOMPARE(fields.value(1), QStringLiteral("19"));
#endif
#ifdef Q_OS_LINUX
    QCOMPARE(fields.value(2), QStringLiteral("5")); // SCHED_IDLE
#endif
#ifdef Q_OS_WIN
    QCOMPARE(fields.value(1), QStringLiteral("19")); // Node.js's name for the idle class
#endif
}

void tst_BackgroundCheck::differenceIsToldWithWhatDiffers()
{
    write(QStringLiteral("report.json"), report_of({}));
    QSignalSpy differs(check.get(), &BackgroundCheck::differs);
    check->note_answer(answer(QStringLiteral("key"), one_error));
    QVERIFY(MachinePace::wait_for([&] { return !differs.isEmpty(); }, 30000));
    const auto told = differs.first().at(0).value<BackgroundCheck::Answer>();
    QCOMPARE(told.key, QStringLiteral("key"));
    QCOMPARE(told.generation, 7);
    const QString difference = differs.first().at(1).toString();
    QVERIFY2(difference.contains(QLatin1String("the warm answer has 1 diagnostic(s), the command "
                                               "line's 0")),
             qPrintable(difference));
    QVERIFY2(difference.contains(QLatin1String("line 2: \"undefined_name\" is not defined")),
             qPrintable(difference));
    QCOMPARE(check->differences(), 1);
}

void tst_BackgroundCheck::nothingIsToldWithoutAFairComparison_data()
{
    QTest::addColumn<QByteArray>("text");       // the file's text by the time of the check
    QTest::addColumn<QByteArray>("report");     // the command line's
    QTest::addColumn<QByteArray>("status");     // its exit status
    QTest::addColumn<bool>("holds");            // what the answer was made from is as it was
    QTest::addColumn<QByteArray>("text_after"); // the file's text once the command line is done

    const QByteArray text = "x = 1\nprint(undefined_name)\n";
    const QByteArray other = report_of({});
    const QByteArray ok = "0";
    QTest::newRow("the file holds another text")
        << QByteArray("x = 2\n") << other << ok << true << QByteArray();
    QTest::newRow("the text changed while the command line ran")
        << text << other << ok << true << QByteArray("x = 2\n");
    QTest::newRow("what the answer was made from changed")
        << text << other << ok << false << QByteArray();
    QTest::newRow("no report") << text << QByteArray("not JSON") << ok << true << QByteArray();
    QTest::newRow("the command line failed")
        << text << other << QByteArray("2") << true << QByteArray();
}

// A check tells nothing when the comparison would not be of the same text and the same ground, or
// when there is no report to compare with. Another key's check, due later, shows that the first
// was done with (checks are taken in the order they fall due).
void tst_BackgroundCheck::nothingIsToldWithoutAFairComparison()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, report);
    QFETCH(QByteArray, status);
    QFETCH(bool, holds);
    QFETCH(QByteArray, text_after);
    write(QStringLiteral("temp_analysis.py"), text);
    write(QStringLiteral("report.json"), report);
    write(QStringLiteral("status.txt"), status);
    this->holds = holds;
    QSignalSpy agrees(check.get(), &BackgroundCheck::agrees);
    QSignalSpy differs(check.get(), &BackgroundCheck::differs);
    check->note_answer(answer(QStringLiteral("first"), one_error));
    if (!text_after.isEmpty()) {
        write(QStringLiteral("sleep.txt"), "1000");
        QVERIFY(MachinePace::wait_for([&] { return check->running(); }, 30000, 5));
        write(QStringLiteral("temp_analysis.py"), text_after);
        QVERIFY(MachinePace::wait_for([&] { return !check->running(); }, 30000));
        write(QStringLiteral("sleep.txt"), "0");
        write(QStringLiteral("temp_analysis.py"), text);
    } else if (text.startsWith("x = 1")) { // the command line runs: wait for it to be done
        QVERIFY(
            MachinePace::wait_for([&] { return calls().size() == 1 && !check->running(); }, 30000));
    }
    write(QStringLiteral("report.json"), report_of(one_error));
    write(QStringLiteral("status.txt"), "0");
    this->holds = true;
    check->note_answer(answer(QStringLiteral("second"), one_error, text));
    QVERIFY(MachinePace::wait_for([&] { return !agrees.isEmpty(); }, 30000));
    QCOMPARE(agrees.size(), 1);
    QCOMPARE(agrees.first().first().toString(), QStringLiteral("second"));
    QVERIFY(differs.isEmpty());
}

// While work waits or is under way for the key, its check waits, and comes once that is done.
void tst_BackgroundCheck::busyWorkHoldsTheCheckBack()
{
    write(QStringLiteral("report.json"), report_of(one_error));
    QSignalSpy agrees(check.get(), &BackgroundCheck::agrees);
    busy = true;
    check->note_answer(answer(QStringLiteral("key"), one_error));
    QTest::qWait(1000); // past the quiet time
    QVERIFY(calls().isEmpty());
    busy = false;
    QVERIFY(MachinePace::wait_for([&] { return !agrees.isEmpty(); }, 30000));
}

// Two keys due at once are checked one after the other, and a key's next answer is checked no
// sooner than the interval after its last check began.
void tst_BackgroundCheck::oneAtATimeAndOncePerInterval()
{
    write(QStringLiteral("report.json"), report_of(one_error));
    write(QStringLiteral("sleep.txt"), "300");
    QSignalSpy agrees(check.get(), &BackgroundCheck::agrees);
    const qint64 noted = QDateTime::currentMSecsSinceEpoch();
    check->note_answer(answer(QStringLiteral("first"), one_error));
    check->note_answer(answer(QStringLiteral("second"), one_error));
    QVERIFY(MachinePace::wait_for([&] { return agrees.size() == 2; }, 30000));
    check->note_answer(answer(QStringLiteral("first"), one_error));
    QVERIFY(MachinePace::wait_for([&] { return agrees.size() == 3; }, 30000));
    QCOMPARE(agrees.at(2).first().toString(), QStringLiteral("first"));
    const QStringList logged = calls();
    QCOMPARE(logged.size(), 3);
    const auto time = [&logged](int call, int field) {
        return logged.at(call).split(QLatin1Char('\t')).value(field).toLongLong();
    };
    QVERIFY(time(1, 3) >= time(0, 4)); // the second began after the first ended
    // The first began after the quiet time, the third no sooner than the interval after it.
    QVERIFY(time(2, 3) - noted >= 300 + 4000);
}

// A check under way is stopped while the service works (hold) and while anything was asked of it
// in the quiet time, and goes on after that. Its state is read from /proc.
void tst_BackgroundCheck::aCheckStandsStillWhileTheServiceIsAsked()
{
#ifndef Q_OS_LINUX
    QSKIP("reads the state of the check's process from /proc");
#else
    write(QStringLiteral("report.json"), report_of(one_error));
    write(QStringLiteral("sleep.txt"), "3000");
    QSignalSpy agrees(check.get(), &BackgroundCheck::agrees);
    check->note_answer(answer(QStringLiteral("key"), one_error));
    const auto state = [] {
        QFile pid(QStringLiteral("pid.txt"));
        if (!pid.open(QIODevice::ReadOnly))
            return QByteArray();
        QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(pid.readAll())));
        if (!stat.open(QIODevice::ReadOnly))
            return QByteArray();
        const QByteArray line = stat.readAll();
        return line.mid(line.lastIndexOf(')') + 2, 1);
    };
    QVERIFY(MachinePace::wait_for([&] { return !state().isEmpty() && state() != "T"; }, 30000));
    check->hold(true);
    QVERIFY(MachinePace::wait_for([&] { return state() == "T"; }, 10000, 5));
    check->hold(false);
    QVERIFY(MachinePace::wait_for([&] { return state() != "T"; }, 10000, 5));
    check->note_activity(QStringLiteral("another key"));
    QVERIFY(MachinePace::wait_for([&] { return state() == "T"; }, 10000, 5));
    // Quiet again: it goes on and ends.
    QVERIFY(MachinePace::wait_for([&] { return !agrees.isEmpty(); }, 30000));
#endif
}

void tst_BackgroundCheck::turnedOffByTheEnvironment()
{
    BackgroundCheck::Settings defaults;
    qputenv("QUILLMERE_ANALYZER_CHECKS", "off");
    QVERIFY(!BackgroundCheck::from_environment(defaults).enabled);
    qputenv("QUILLMERE_ANALYZER_CHECKS", "90");
    QCOMPARE(BackgroundCheck::from_environment(defaults).interval_ms, 90000);
    QVERIFY(BackgroundCheck::from_environment(defaults).enabled);
    qunsetenv("QUILLMERE_ANALYZER_CHECKS");
    QCOMPARE(BackgroundCheck::from_environment(defaults).interval_ms, defaults.interval_ms);
}

QTEST_GUILESS_MAIN(tst_BackgroundCheck)
#include "tst_backgroundcheck.moc"
