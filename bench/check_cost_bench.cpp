// What the warm analyzer's background checks cost: the processor time of its service and of
// everything the service runs (language servers, their interpreter probes, the checks' command
// lines) over one scripted editing session, with the checks off and then on, each from a fresh
// service.
//
//   QT_QPA_PLATFORM=offscreen build/bench/check_cost_bench [--minutes M] [--lines L]
//
// The session, in a temporary working directory, on the first L (500) lines of the standard
// library's _pydecimal module in an editor with the IDE's own diagnostics (the text handed over
// 100 ms after each change, the pass 1.2 s after it): for M (3) minutes, a minute at a time, 30 s
// of typing, a key every 1.5 s (every other one an error that the next takes back), then 30 s of
// reading. Reads the processor time from /proc (Linux only): the service's own and that of the
// processes it has waited for, and the language server's that still runs.
#include "bench_common.h"
#include "diagnostics/analyzer.h"
#include "tests/warmservice.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

// The processor time of process `pid` in seconds (user and system), with that of its children it
// has waited for; 0 when it cannot be read.
static double processor_seconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The fields after the program's name, in parentheses: utime is the 14th of all, cstime the
    // 17th.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 15)
        return 0;
    double ticks = 0;
    for (int field = 11; field <= 14; ++field)
        ticks += fields.at(field).toDouble();
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The processor time of the service and of what it runs, so far.
static double service_seconds(const QString &launcher, int *checks)
{
    const QJsonObject now = WarmService::status(launcher);
    *checks = now.value(QLatin1String("background_checks_started")).toInt();
    return processor_seconds(now.value(QLatin1String("service_pid")).toInteger()) +
           processor_seconds(now.value(QLatin1String("language_server_pid")).toInteger());
}

struct Session
{
    double seconds = 0; // processor time over the session
    int checks = 0;     // checks started
    int passes = 0;
};

static Session edit_for(const QString &launcher, int minutes, int lines)
{
    QTemporaryDir folder;
    QDir::setCurrent(folder.path());
    QPlainTextEdit editor;
    editor.setPlainText(WarmService::benchmark_source(lines));
    Analyzer analyzer(launcher);
    analyzer.attach(&editor);
    Session session;
    QObject::connect(&analyzer, &Analyzer::analysis_done, [&session] { ++session.passes; });
    // Warm before the session: its cost is the same either way.
    if (!WarmService::wait_until_warm(launcher, [&] {
            analyzer.run_analysis(&editor);
            while (analyzer.analysing())
                Bench::spin(20);
        })) {
        std::fprintf(stderr, "the warm service never answered\n");
        std::exit(1);
    }
    WarmService::wait_until_idle_here(launcher, 120000);
    session.passes = 0;
    int checks_before = 0;
    const double before = service_seconds(launcher, &checks_before);
    QTextCursor end(editor.document());
    for (int minute = 0; minute < minutes; ++minute) {
        for (int key = 0; key < 20; ++key) {
            end.movePosition(QTextCursor::End);
            if (key % 2 == 0)
                end.insertText(QStringLiteral("\nwrong: int = 'x'"));
            else
                end.insertText(QStringLiteral(" if False else 1"));
            Bench::spin(1500);
        }
        Bench::spin(30000);
    }
    int checks_after = 0;
    session.seconds = service_seconds(launcher, &checks_after) - before;
    session.checks = checks_after - checks_before;
    return session;
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int minutes = Bench::int_option(argc, argv, "--minutes", 3);
    const int lines = Bench::int_option(argc, argv, "--lines", 500);
    const QString launcher = QStringLiteral(LAUNCHER);
    std::printf("a %d-minute editing session on %d lines: processor time of the service and all "
                "it runs\n",
                minutes, lines);
    std::printf("%-12s %12s %8s %8s\n", "checks", "processor s", "passes", "checks");
    Session off, on;
    for (const char *mode : {"off", "60"}) {
        QTemporaryDir runtime;
        qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(runtime.filePath("service")));
        qputenv("QUILLMERE_ANALYZER_CHECKS", mode);
        const Session session = edit_for(launcher, minutes, lines);
        QProcess::execute(launcher, {QStringLiteral("--stop")});
        (QByteArray(mode) == "off" ? off : on) = session;
        std::printf("%-12s %12.1f %8d %8d\n", mode, session.seconds, session.passes,
                    session.checks);
        std::fflush(stdout);
    }
    const double cost = on.seconds - off.seconds;
    std::printf("the checks cost %.1f s of processor time in %d minutes (%.1f s a check), %.0f s "
                "an hour of such editing (%.1f%% of one core)\n",
                cost, minutes, on.checks > 0 ? cost / on.checks : 0.0, cost * 60 / minutes,
                cost / (minutes * 60.0) * 100);
    return 0;
}
