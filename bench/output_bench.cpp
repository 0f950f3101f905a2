// Whether a script's large output holds the window up.
//
//   QT_QPA_PLATFORM=offscreen build/bench/output_bench [--runs N] [--max-mib M]
//
// In a temporary working directory and a shown main window, types "python out.py" into the
// terminal for scripts that print 1, 10, 20 and 100 MiB (up to M, default 100) of 100-character
// lines, and then 10 MiB as one line without a space, the hardest text to lay out. Times Return up
// to the new prompt laid out and painted (median of N runs, default 3) against python printing
// the same into a pipe, and prints the resident memory after each size and at its highest, both
// against the memory before the first run.
#include "app/ide.h"
#include "bench_common.h"
#include "terminal/terminal.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTemporaryDir>

#include <cstdio>

// A script printing `mib` MiB, in lines of `line_length` characters counting the line break, or in
// one line when `line_length` is 0.
static void write_script(int mib, int line_length)
{
    const QString line = line_length > 0 ? QStringLiteral("'x' * %1 + '\\n'").arg(line_length - 1)
                                         : QStringLiteral("'x'");
    QFile script(QStringLiteral("out.py"));
    script.open(QIODevice::WriteOnly);
    script.write(QStringLiteral("import sys\n"
                                "line = %1\n"
                                "chunk = line * (1048576 // len(line))\n"
                                "for _ in range(%2):\n"
                                "    sys.stdout.write(chunk)\n")
                     .arg(line)
                     .arg(mib)
                     .toUtf8());
}

// Runs the script directly, reading its output from the pipe and dropping it as it comes, so that
// this process's memory does not grow with it.
static void run_alone()
{
    QProcess process;
    QEventLoop loop;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop,
                     [&] { process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    process.start(QStringLiteral("python"), {QStringLiteral("out.py")});
    loop.exec();
}

// Types `command` at the terminal's prompt and presses Return; returns once the window has
// handled what followed and painted the terminal again.
static void enter(Terminal *terminal, const QString &command)
{
    terminal->insertPlainText(command);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(terminal, &press);
    QCoreApplication::processEvents();
    terminal->viewport()->repaint();
    QCoreApplication::processEvents();
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int runs = Bench::int_option(argc, argv, "--runs", 3);
    const int max_mib = Bench::int_option(argc, argv, "--max-mib", 100);

    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    IDE ide;
    ide.show();
    QCoreApplication::processEvents();
    auto *terminal = ide.findChild<Terminal *>();
    const long before = Bench::resident_kib();

    struct Case
    {
        int mib;
        int line_length;
    };
    std::printf("python printing to the terminal, median of %d runs; memory against %.1f MiB "
                "before\n",
                runs, before / 1024.0);
    std::printf("  %-28s %10s %13s %15s %15s\n", "output", "to prompt", "python alone",
                "resident after", "highest");
    for (const Case &output :
         {Case{1, 100}, Case{10, 100}, Case{20, 100}, Case{100, 100}, Case{10, 0}}) {
        if (output.mib > max_mib)
            continue;
        write_script(output.mib, output.line_length);
        QList<double> window, alone;
        for (int run = 0; run < runs; ++run) {
            terminal->clear();
            terminal->insert_prompt();
            window.append(
                Bench::time_ms([&] { enter(terminal, QStringLiteral("python out.py")); }));
            alone.append(Bench::time_ms(run_alone));
        }
        const long after = Bench::resident_kib(), highest = Bench::resident_kib("VmHWM:");
        const QByteArray label =
            output.line_length > 0
                ? QStringLiteral("%1 MiB, 100-character lines").arg(output.mib).toUtf8()
                : QStringLiteral("%1 MiB in one line").arg(output.mib).toUtf8();
        std::printf("  %-28s %7.0f ms %10.0f ms %+11.1f MiB %+11.1f MiB\n", label.constData(),
                    Bench::median(window), Bench::median(alone), (after - before) / 1024.0,
                    (highest - before) / 1024.0);
    }
    return 0;
}
