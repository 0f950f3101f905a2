/*
 * Runs real programs through ChildProcess::run and compares the Result: both outputs, what was
 * left out of them, exit code, signal, and the flags for a stop or a time limit. The programs are
 * short Python scripts, apart from those that must fail to start. Tests that use files first enter
 * a temporary working directory, because scripts and helpers use relative names. A run blocks its
 * caller but keeps the event loop going, and the stop test needs that: a timer armed before the
 * run waits for the process id the script leaves in "child.pid", then calls ChildProcess::stop.
 */
#include "common/childprocess.h"
#include "requiredprogram.h"
#include "temporaryworkingdirectory.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <functional>

// The code travels as one argument after "-c", so its quotes and line breaks need no escaping for
// a shell. Output limits and time limit stay at their defaults; tests that need others call
// ChildProcess::run themselves.
static ChildProcess::Result python(const QString &code)
{
    return ChildProcess::run(QStringLiteral("python"), {QStringLiteral("-c"), code});
}

class tst_ChildProcess : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void capturesOutputsSeparately();
    void argumentsArePassedAsTheyAre();
    void startsInWorkingDirectory();
    void lineBreaksAreNormalised();
    void silentProgramIsNotAFailure();
    void cannotStart_data();
    void cannotStart();
    void longOutputKeepsBeginningAndEnd_data();
    void longOutputKeepsBeginningAndEnd();
    void longLineIsCutBetweenCharacters();
    void endOfOneLongLastLineIsKept_data();
    void endOfOneLongLastLineIsKept();
    void endBySignalIsTold_data();
    void endBySignalIsTold();
    void eventLoopGoesOnWhileWaiting();
    void stopEndsTheWholeGroup_data();
    void stopEndsTheWholeGroup();
    void timeLimitEndsTheWholeGroup();
};

// Whether the process `pid` is gone (or no more than a zombie about to be reaped).
static bool gone(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    // A process that has been reaped has no entry under /proc, so a failed open counts as gone.
    if (!status.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = status.readAll();
    // The program name in parentheses may itself hold spaces and parentheses, so the state letter
    // is looked for after the last one: in "42 (a) b) Z 1" that is at index 8, and the letter at 8
    // + 2 = 10.
    const qsizetype state = line.lastIndexOf(')') + 2;
    return state < line.size() && line.at(state) == 'Z';
}

// Python code that starts a child sleeping for a minute, writes the child's process id to
// "child.pid" after printing "started", and then loops for ever; with `ignore_interrupt`, the
// script ignores SIGINT (Ctrl+C) first, and so does its child.
static QString looping_parent(bool ignore_interrupt)
{
    // One arg call fills both "%1", the parent's and the one in the child's own code, so either
    // both ignore SIGINT or neither does; the text ends in "; " because a statement follows it on
    // the same line. "started" is flushed before the id is published, so a stop triggered by the
    // id cannot lose it. Renaming the finished file keeps the poll from reading a half-written
    // number.
    return QStringLiteral("import signal, subprocess, sys, time\n"
                          "%1"
                          "child = subprocess.Popen([sys.executable, '-c', 'import signal, time; "
                          "%1time.sleep(60)'])\n"
                          "print('started', flush=True)\n"
                          "open('child.pid.tmp', 'w').write(str(child.pid))\n"
                          "import os; os.rename('child.pid.tmp', 'child.pid')\n"
                          "while True:\n"
                          "    pass\n")
        .arg(ignore_interrupt ? QStringLiteral("signal.signal(signal.SIGINT, signal.SIG_IGN); ")
                              : QString());
}

// Calls `action` once "child.pid" has appeared in the working directory, whose id it puts in
// `child`.
static void when_child_started(const std::function<void()> &action, qint64 *child)
{
    // On the heap because this function returns at once, while the timer fires later, from the
    // event loop that runs during ChildProcess::run. The variable behind `child` must therefore
    // outlive the run, and the temporary working directory must be entered before the run starts.
    auto *poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, action, child] {
        QFile file(QStringLiteral("child.pid"));
        if (!file.open(QIODevice::ReadOnly))
            return;
        *child = file.readAll().toLongLong();
        action();
        // Not a plain delete: the timer is still emitting timeout here, and the running lambda
        // belongs to its connection.
        poll->deleteLater();
    });
    poll->start();
}

// Every test but those of a program that cannot start runs the real python.
void tst_ChildProcess::init()
{
    // Runs before every data row too. The rows of cannotStart need no python, so they are tested
    // even on a machine that has none.
    if (qstrcmp(QTest::currentTestFunction(), "cannotStart") != 0)
        SKIP_WITHOUT_PROGRAM("python");
}

void tst_ChildProcess::capturesOutputsSeparately()
{
    const auto result = python(QStringLiteral(
        "import sys; print('to out'); print('to err', file=sys.stderr); sys.exit(3)"));
    // `started` tells only that the program could be launched; exit code 3 does not clear it.
    QVERIFY(result.started);
    QCOMPARE(result.standard_output, QStringLiteral("to out\n"));
    QCOMPARE(result.standard_error, QStringLiteral("to err\n"));
    QCOMPARE(result.exit_code, 3);
}

void tst_ChildProcess::argumentsArePassedAsTheyAre()
{
    // Each word would change if a shell or a joined command line came between: split at the space,
    // stripped of quotes, expanded, or cut at ";" and "|". The empty last word must survive as
    // well: with it the output ends in "a;b|c" and two line breaks, without it in only one.
    const QStringList words = {QStringLiteral("two words"), QStringLiteral("\"quoted\""),
                               QStringLiteral("$HOME"),     QStringLiteral("*"),
                               QStringLiteral("a;b|c"),     QString()};
    const auto result = ChildProcess::run(
        QStringLiteral("python"),
        QStringList{QStringLiteral("-c"),
                    QStringLiteral("import sys; print('\\n'.join(sys.argv[1:]))")} +
            words);
    QCOMPARE(result.standard_output, words.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

void tst_ChildProcess::startsInWorkingDirectory()
{
    const TemporaryWorkingDirectory dir;
    QVERIFY(dir.isValid());
    const auto result = python(QStringLiteral("import os; print(os.getcwd())"));
    // Both sides are made canonical because the temporary path may lead through a symbolic link,
    // which os.getcwd() resolves.
    QCOMPARE(QDir(result.standard_output.trimmed()).canonicalPath(),
             QDir(dir.path()).canonicalPath());
}

void tst_ChildProcess::lineBreaksAreNormalised()
{
    // Written through sys.stdout.buffer, so Python's text layer cannot translate the bytes first.
    // "\r\n" must become one line break, not two, and the lone "\r" one as well.
    const auto result =
        python(QStringLiteral("import sys; sys.stdout.buffer.write(b'a\\r\\nb\\rc\\n')"));
    QCOMPARE(result.standard_output, QStringLiteral("a\nb\nc\n"));
}

void tst_ChildProcess::silentProgramIsNotAFailure()
{
    const auto result = python(QStringLiteral("pass"));
    QVERIFY(result.started);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(result.standard_output, QString());
    QCOMPARE(result.standard_error, QString());
}

void tst_ChildProcess::cannotStart_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("not on the search path") << QStringLiteral("quillmere-no-such-program");
    // A bare name must not be taken from the working directory, where the executable below is.
    QTest::newRow("only in the working directory") << QStringLiteral("local-tool");
    // A program containing a slash is a path and not looked up on the search path, so these two
    // rows fail for the file's sake: the first is absent, the second lacks the permission to
    // execute.
    QTest::newRow("path to a missing file") << QStringLiteral("./missing-tool");
    QTest::newRow("path to a file that is not executable") << QStringLiteral("./plain.txt");
}

void tst_ChildProcess::cannotStart()
{
    QFETCH(QString, program);
    const TemporaryWorkingDirectory dir;
    QVERIFY(dir.isValid());
    QFile tool(QStringLiteral("local-tool"));
    QVERIFY(tool.open(QIODevice::WriteOnly));
    // Should the bare name be resolved to this file after all, the script would start and print
    // "ran", which the checks on `started` and the output would catch.
    tool.write("#!/bin/sh\necho ran\n");
    // Closed before the run, since Linux refuses to execute a file that is still open for writing;
    // the start would then fail for the wrong reason.
    tool.close();
    tool.setPermissions(tool.permissions() | QFileDevice::ExeOwner);
    QFile plain(QStringLiteral("plain.txt"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();

    const auto result = ChildProcess::run(program, {});
    QVERIFY(!result.started);
    QVERIFY(!result.error.isEmpty());
    QCOMPARE(result.standard_output, QString());
}

// Python code printing `lines` lines "line N" to `stream`, each of `width` characters, the
// number padded with dots on the left; with width 0, one line of `lines` times "\u00E9" and no
// line break.
static QString printer(const QString &stream, int lines, int width)
{
    // The doubled backslash leaves the escape for Python to read, so the script itself is plain
    // ASCII.
    if (width == 0)
        return QStringLiteral("import sys; sys.%1.write('\\u00E9' * %2)").arg(stream).arg(lines);
    return QStringLiteral("import sys\n"
                          "for i in range(%2):\n"
                          "    sys.%1.write(('line %d' % i).rjust(%3, '.') + '\\n')")
        .arg(stream)
        .arg(lines)
        .arg(width - 1);
}

// The same line as `printer` makes, built here to compare with. Padding never shortens, so `width`
// must be greater than the length of the longest "line N"; otherwise lines grow longer and the
// omitted bytes are no longer lines times `width`.
static QString line(int number, int width)
{
    return QStringLiteral("line %1").arg(number).rightJustified(width - 1, QLatin1Char('.')) +
           QLatin1Char('\n');
}

// Whatever a program prints, only the limit is kept of each output: its first and last half, cut
// at line breaks, and a count of what lay between.
void tst_ChildProcess::longOutputKeepsBeginningAndEnd_data()
{
    QTest::addColumn<QString>("stream");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("width");
    QTest::addColumn<qsizetype>("limit_bytes");
    QTest::addColumn<qsizetype>("limit_lines");
    QTest::addColumn<int>("kept_lines"); // at each end; -1 when all is kept

    // Exactly at both limits: 100 lines of 20 bytes are 2000 bytes. Reaching a limit omits
    // nothing.
    QTest::newRow("within both limits")
        << "stdout" << 100 << 20 << qsizetype(2000) << qsizetype(100) << -1;
    // 10000 lines of 20 bytes are 200000 bytes, well under 1 << 20, so the line limit alone
    // decides: 100 / 2 = 50 lines at each end.
    QTest::newRow("more lines than kept")
        << "stdout" << 10000 << 20 << qsizetype(1 << 20) << qsizetype(100) << 50;
    // A line limit of -1 means none. Half of 10000 bytes is 5000, which is 50 lines of 100 bytes.
    QTest::newRow("more bytes than kept")
        << "stdout" << 100000 << 100 << qsizetype(10000) << qsizetype(-1) << 50;
    // Half of 1000 bytes is 500, which would end inside the 17th line of 30 bytes; the cut moves
    // to a line break and keeps 16 lines, 480 bytes, at each end.
    QTest::newRow("bytes cut inside lines")
        << "stdout" << 1000 << 30 << qsizetype(1000) << qsizetype(-1) << 16;
    // Both limits are set, and the tighter one decides: 500 lines at each end would be 50000
    // bytes, but only 5000 fit.
    QTest::newRow("standard error too")
        << "stderr" << 100000 << 100 << qsizetype(10000) << qsizetype(1000) << 50;
}

void tst_ChildProcess::longOutputKeepsBeginningAndEnd()
{
    QFETCH(QString, stream);
    QFETCH(int, lines);
    QFETCH(int, width);
    QFETCH(qsizetype, limit_bytes);
    QFETCH(qsizetype, limit_lines);
    QFETCH(int, kept_lines);
    const auto result = ChildProcess::run(QStringLiteral("python"),
                                          {QStringLiteral("-c"), printer(stream, lines, width)},
                                          {limit_bytes, limit_lines});
    const bool to_stdout = stream == QLatin1String("stdout");
    const QString text = to_stdout ? result.standard_output : result.standard_error;
    const ChildProcess::Omission omitted =
        to_stdout ? result.standard_output_omitted : result.standard_error_omitted;
    QCOMPARE(to_stdout ? result.standard_error : result.standard_output, QString());

    QString expected;
    if (kept_lines < 0) {
        for (int i = 0; i < lines; ++i)
            expected += line(i, width);
        QCOMPARE(text, expected);
        QCOMPARE(omitted.at, qsizetype(-1));
        return;
    }
    for (int i = 0; i < kept_lines; ++i)
        expected += line(i, width);
    // The omission is given as a position in the kept text, where the end follows the beginning
    // directly; no marker is put between them.
    const qsizetype at = expected.size();
    for (int i = lines - kept_lines; i < lines; ++i)
        expected += line(i, width);
    QCOMPARE(text, expected);
    QCOMPARE(omitted.at, at);
    QCOMPARE(omitted.lines, qint64(lines - 2 * kept_lines));
    // For the row cut inside lines: 1000 - 2 * 16 = 968 lines, times 30 = 29040 bytes. What was
    // trimmed back to a line break counts as omitted too.
    QCOMPARE(omitted.bytes, qint64(lines - 2 * kept_lines) * width);
}

// A line without end is cut at character boundaries, never inside a character.
void tst_ChildProcess::longLineIsCutBetweenCharacters()
{
    // Each character is two bytes in UTF-8, and the odd limit of 1001 does not divide into whole
    // characters. 250 characters, 500 bytes, stay at each end, and the odd byte goes unused.
    const auto result = ChildProcess::run(
        QStringLiteral("python"),
        {QStringLiteral("-c"), printer(QStringLiteral("stdout"), 100000, 0)}, {1001, -1});
    QVERIFY(!result.undecodable_output);
    QCOMPARE(result.standard_output, QString(500, QChar(0xE9)));
    // The position counts characters of the decoded text, 250, not the 500 bytes before the gap,
    // whereas `bytes` counts what the program wrote.
    QCOMPARE(result.standard_output_omitted.at, qsizetype(250));
    QCOMPARE(result.standard_output_omitted.bytes, qint64(2 * (100000 - 500)));
    QCOMPARE(result.standard_output_omitted.lines, qint64(0));
}

// Of long output whose end is one huge line, the kept end is the end of that line, not nothing.
void tst_ChildProcess::endOfOneLongLastLineIsKept_data()
{
    QTest::addColumn<QString>("end"); // what follows the huge line
    QTest::newRow("with a line break") << QStringLiteral("\\n");
    QTest::newRow("without one") << QString();
}

void tst_ChildProcess::endOfOneLongLastLineIsKept()
{
    QFETCH(QString, end);
    // The numbered lines take 8890 bytes, more than half the limit, so the kept beginning ends
    // among them. The kept end falls wholly into the 100000 times "x", where the only line break
    // there may be is the last character.
    const auto result = ChildProcess::run(
        QStringLiteral("python"),
        {QStringLiteral("-c"), QStringLiteral("import sys\n"
                                              "for i in range(1000): print('line', i)\n"
                                              "sys.stdout.write('x' * 100000 + '%1')")
                                   .arg(end)},
        {10000, -1});
    const QString &text = result.standard_output;
    const qsizetype at = result.standard_output_omitted.at;
    QVERIFY(at > 0);
    QVERIFY(text.startsWith(QStringLiteral("line 0\n")));
    const QString kept_end = text.mid(at);
    // Half the limit is 5000 bytes; the bound leaves some room for where exactly the cut falls.
    QVERIFY2(kept_end.size() > 4000, qPrintable(QString::number(kept_end.size())));
    // `end` holds the two characters backslash and "n", which Python turns into one line break, so
    // size() / 2 gives 1 with a line break and 0 without: the number of characters that are not
    // "x".
    QCOMPARE(kept_end, QString(kept_end.size() - end.size() / 2, QLatin1Char('x')) +
                           (end.isEmpty() ? QString() : QStringLiteral("\n")));
}

void tst_ChildProcess::endBySignalIsTold_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("signal");
    // -1 where a signal ended the program; the exit code is then not compared.
    QTest::addColumn<int>("exit_code");
#ifdef Q_OS_UNIX
    QTest::newRow("segmentation fault")
        << QStringLiteral("import ctypes; ctypes.string_at(0)") << int(SIGSEGV) << -1;
    QTest::newRow("killed") << QStringLiteral("import os; os.kill(os.getpid(), 9)") << int(SIGKILL)
                            << -1;
    QTest::newRow("aborted") << QStringLiteral("import os; os.abort()") << int(SIGABRT) << -1;
#endif
    QTest::newRow("ordinary failure is no signal")
        << QStringLiteral("raise SystemExit(3)") << 0 << 3;
    // 9 is also the number of SIGKILL, so an exit status must not be taken for a signal.
    QTest::newRow("exit status that looks like a signal")
        << QStringLiteral("raise SystemExit(9)") << 0 << 9;
}

void tst_ChildProcess::endBySignalIsTold()
{
    QFETCH(QString, code);
    QFETCH(int, signal);
    QFETCH(int, exit_code);
    // Flushed, because a process ended by a signal does not write out what is still in its buffer.
    const auto result = python(QStringLiteral("print('before', flush=True)\n") + code);
    QVERIFY(result.started);
    QCOMPARE(result.standard_output, QStringLiteral("before\n"));
    QCOMPARE(result.signal, signal);
    QVERIFY(!result.stopped);
    QVERIFY(!result.timed_out);
    if (exit_code >= 0)
        QCOMPARE(result.exit_code, exit_code);
}

// While a run waits, timers and posted events of the waiting thread go on.
void tst_ChildProcess::eventLoopGoesOnWhileWaiting()
{
    int ticks = 0;
    int waiting_seen = 0;
    QTimer ticker;
    ticker.setInterval(10);
    connect(&ticker, &QTimer::timeout, this, [&] {
        ++ticks;
        waiting_seen = std::max(waiting_seen, ChildProcess::waiting());
    });
    ticker.start();
    QCOMPARE(ChildProcess::waiting(), 0);
    const auto result = python(QStringLiteral("import time; time.sleep(1); print('done')"));
    QCOMPARE(result.standard_output, QStringLiteral("done\n"));
    // A second of sleep has room for about 100 ticks of 10 ms; 20 are enough to show that the loop
    // ran, even on a busy machine.
    QVERIFY2(ticks >= 20, qPrintable(QString::number(ticks)));
    QCOMPARE(waiting_seen, 1);
    QCOMPARE(ChildProcess::waiting(), 0);
}

// A stop ends the program and everything it started, also when it ignores Ctrl+C, and keeps what
// it printed.
void tst_ChildProcess::stopEndsTheWholeGroup_data()
{
    QTest::addColumn<bool>("ignore_interrupt");
    QTest::newRow("script that takes Ctrl+C") << false;
    QTest::newRow("script that ignores Ctrl+C") << true;
}

void tst_ChildProcess::stopEndsTheWholeGroup()
{
    QFETCH(bool, ignore_interrupt);
    const TemporaryWorkingDirectory dir;
    QVERIFY(dir.isValid());
    qint64 child = 0;
    // Armed before the run, since `python` returns only when the program has ended; the stop comes
    // from inside the run's own event loop.
    when_child_started([] { ChildProcess::stop(); }, &child);
    QElapsedTimer clock;
    clock.start();
    const auto result = python(looping_parent(ignore_interrupt));
    QVERIFY(result.started);
    QVERIFY(result.stopped);
    QVERIFY(!result.timed_out);
    // An end brought about by the stop is told by `stopped` alone, not as a signal.
    QCOMPARE(result.signal, 0);
    QCOMPARE(result.standard_output, QStringLiteral("started\n"));
    // Python's traceback shows that the script was interrupted before anything harsher was done. A
    // script that ignores SIGINT leaves no such trace and must still end.
    QCOMPARE(result.standard_error.contains(QStringLiteral("KeyboardInterrupt")),
             !ignore_interrupt);
    // Without this, an id never read would stay 0, and `gone` would report true for a process that
    // never was.
    QVERIFY(child > 0);
    QTRY_VERIFY_WITH_TIMEOUT(gone(child), 10000);
    // The child sleeps for 60 seconds, so an end within 30 cannot be its sleep running out.
    QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
}

void tst_ChildProcess::timeLimitEndsTheWholeGroup()
{
    const TemporaryWorkingDirectory dir;
    QVERIFY(dir.isValid());
    qint64 child = 0;
    // Nothing to do on the start; the poll is here only to learn the child's id.
    when_child_started([] {}, &child);
    // SIGINT is ignored, so the time limit must end programs that an interrupt does not. The 5000
    // ms also have to be long enough for Python to start and write "child.pid".
    const auto result = ChildProcess::run(QStringLiteral("python"),
                                          {QStringLiteral("-c"), looping_parent(true)}, {}, 5000);
    QVERIFY(result.started);
    QVERIFY(result.timed_out);
    QVERIFY(!result.stopped);
    QCOMPARE(result.signal, 0);
    QVERIFY(child > 0);
    QTRY_VERIFY_WITH_TIMEOUT(gone(child), 10000);
}

QTEST_GUILESS_MAIN(tst_ChildProcess)
#include "tst_childprocess.moc"
