// How long a diagnostics pass takes, from its start to its bands installed (the window does not
// wait for it meanwhile): the Pyright command line against the warm launcher, both through the
// editor's own analysis code, and each against running the same program by hand.
//
//   QT_QPA_PLATFORM=offscreen build/bench/analysis_bench [--runs N] [--memory-passes M]
//
// In a temporary working directory and with a private service folder, for the first 20, 500 and
// 5,000 lines of the standard library's _pydecimal module:
// - the command line: Analyzer::run_analysis() and the program alone, interleaved;
// - the warm launcher: run_analysis() with no service running (cold pass), the first
//   run_analysis() in another directory while the service is warm here (new dir), and, once the
//   service has warmed up, run_analysis() and the launcher alone, interleaved.
// Then the warm pass of 20 and 500 lines while the service's own background check of the text
// before is under way, against passes of a service that checks nothing, alternating. Then two
// folders whose passes alternate, each warm after its first pass. Last, the service's resident
// memory (service and language server) after the first and after M passes on the 5,000-line file.
// Prints medians of N runs. The service is stopped at the end. With --only check, just the passes
// while a check runs.
#include "bench_common.h"
#include "diagnostics/analyzer.h"
#include "tests/warmservice.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <utility>

static const QStringList analyzer_arguments = {QStringLiteral("temp_analysis.py"),
                                               QStringLiteral("--outputjson")};

// Runs one pass of `analyzer` over the editor's text, from its start until it has installed its
// bands (or failed).
static void run_pass(Analyzer &analyzer, QPlainTextEdit *editor)
{
    QEventLoop loop;
    const auto connection =
        QObject::connect(&analyzer, &Analyzer::analysis_done, &loop, &QEventLoop::quit);
    analyzer.run_analysis(editor);
    if (analyzer.analysing())
        loop.exec();
    QObject::disconnect(connection);
}

static void stop_service(const QString &launcher)
{
    QProcess::execute(launcher, {QStringLiteral("--stop")});
}

// Waits until the service has answered a pass in this directory.
static void wait_until_warm(const QString &launcher, Analyzer *analyzer, QPlainTextEdit *editor)
{
    if (!WarmService::wait_until_warm(
            launcher, [&] { run_pass(*analyzer, editor); }, 120)) {
        std::fprintf(stderr, "the warm service never answered\n");
        std::exit(1);
    }
}

// Waits until the service has a language server for this directory and nothing left to do (a
// language server warming up on 5,000 lines on a busy machine can take minutes).
static void wait_until_idle(const QString &launcher)
{
    for (int attempt = 0; attempt < 3000 && !WarmService::idle_here(launcher); ++attempt)
        QThread::msleep(100);
    if (!WarmService::idle_here(launcher)) {
        std::fprintf(stderr, "the service never finished warming up\n");
        std::exit(1);
    }
}

struct Figures
{
    double pass_ms = 0;
    double alone_ms = 0;
};

static Figures measure(const QString &program, Analyzer *analyzer, QPlainTextEdit *editor, int runs)
{
    QList<double> pass, alone;
    for (int i = 0; i < runs; ++i) {
        pass.append(Bench::time_ms([&] { run_pass(*analyzer, editor); }));
        alone.append(Bench::time_ms([&] { Bench::run_directly(program, analyzer_arguments); }));
    }
    return {Bench::median(pass), Bench::median(alone)};
}

// Warm passes of 20 and 500 lines while the service's own background check of the text before is
// under way, against passes of a service that checks nothing, alternating, each after the same
// pause of about 3 s (after which a check starts). Two services, in two service folders, one
// language server each; a pass beside a check is taken again when the check was not under way
// when it began, or another started meanwhile.
static void passes_beside_a_check(const QString &launcher, Analyzer *through_launcher, int runs)
{
    QTemporaryDir services;
    const auto use = [&services](const char *checks) {
        qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(services.filePath(checks)));
        qputenv("QUILLMERE_ANALYZER_CHECKS", checks);
    };
    const QByteArray own_service = qgetenv("QUILLMERE_ANALYZER_RUNTIME_DIR");
    QTemporaryDir folder;
    QDir::setCurrent(folder.path());
    QPlainTextEdit editor;
    const auto check = [&launcher] {
        const QJsonObject now = WarmService::status(launcher);
        return std::pair{now.value(QLatin1String("background_check_running")).toBool(),
                         now.value(QLatin1String("background_checks_started")).toInt()};
    };
    std::printf("warm pass beside the service's background check, median of %d runs (ms)\n", runs);
    std::printf("%7s %10s %12s %9s\n", "lines", "no check", "beside check", "ratio");
    for (const int lines : {20, 500}) {
        editor.setPlainText(WarmService::benchmark_source(lines));
        for (const char *checks : {"off", "0"}) {
            use(checks);
            wait_until_warm(launcher, through_launcher, &editor);
            wait_until_idle(launcher);
        }
        QList<double> alone, beside;
        for (int pass = 0; alone.size() < runs || beside.size() < runs; ++pass) {
            const bool with_check = beside.size() < alone.size();
            use(with_check ? "0" : "off");
            Bench::spin(3000);
            for (int waited = 0; with_check && waited < 600 && !check().first; ++waited)
                Bench::spin(20);
            const auto before = check();
            editor.appendPlainText(QStringLiteral("a_%1 = %1").arg(pass)); // new text each pass
            const double ms = Bench::time_ms([&] { run_pass(*through_launcher, &editor); });
            if (!with_check)
                alone.append(ms);
            else if (before.first && check().second == before.second)
                beside.append(ms);
        }
        std::printf("%7d %10.1f %12.1f %8.2fx\n", lines, Bench::median(alone),
                    Bench::median(beside), Bench::median(beside) / Bench::median(alone));
        std::fflush(stdout);
    }
    for (const char *checks : {"off", "0"}) {
        use(checks);
        stop_service(launcher);
    }
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", own_service);
    qunsetenv("QUILLMERE_ANALYZER_CHECKS");
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int runs = Bench::int_option(argc, argv, "--runs", 5);
    const int memory_passes = Bench::int_option(argc, argv, "--memory-passes", 100);
    const QString cli = QStringLiteral(PYRIGHT_CLI);
    const QString launcher = QStringLiteral(LAUNCHER);

    QTemporaryDir runtime;
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(runtime.filePath("service")));
    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    Analyzer through_cli(cli);
    Analyzer through_launcher(launcher);
    bool only_check = false;
    for (int i = 1; i + 1 < argc; ++i)
        only_check =
            only_check || (QByteArray(argv[i]) == "--only" && QByteArray(argv[i + 1]) == "check");
    if (only_check) {
        passes_beside_a_check(launcher, &through_launcher, runs);
        return 0;
    }

    std::printf("diagnostics pass, median of %d runs (ms)\n", runs);
    std::printf("%7s %10s %10s %9s %10s %10s %10s %9s %10s %9s\n", "lines", "cli pass", "cli alone",
                "overhead", "cold pass", "new dir", "warm pass", "warm/cli", "launcher",
                "overhead");
    QPlainTextEdit editor;
    for (const int lines : {20, 500, 5000}) {
        editor.setPlainText(WarmService::benchmark_source(lines));
        run_pass(through_cli, &editor); // file system and interpreter caches
        const Figures cold_way = measure(cli, &through_cli, &editor, runs);

        QList<double> cold_passes;
        for (int i = 0; i < runs; ++i) {
            stop_service(launcher);
            cold_passes.append(Bench::time_ms([&] { run_pass(through_launcher, &editor); }));
        }
        const double cold = Bench::median(cold_passes);
        wait_until_idle(launcher); // the last cold pass started the service, which warms up
        const Figures warm_way = measure(launcher, &through_launcher, &editor, runs);

        // The first pass in another directory, with the service warm here.
        QList<double> elsewhere_passes;
        for (int i = 0; i < runs; ++i) {
            QTemporaryDir elsewhere;
            QDir::setCurrent(elsewhere.path());
            elsewhere_passes.append(Bench::time_ms([&] { run_pass(through_launcher, &editor); }));
            QDir::setCurrent(dir.path());
            wait_until_warm(launcher, &through_launcher, &editor);
        }
        const double elsewhere = Bench::median(elsewhere_passes);

        std::printf("%7d %10.1f %10.1f %8.1f%% %10.1f %10.1f %10.1f %8.1f%% %10.1f %8.1f%%\n",
                    lines, cold_way.pass_ms, cold_way.alone_ms,
                    (cold_way.pass_ms / cold_way.alone_ms - 1) * 100, cold, elsewhere,
                    warm_way.pass_ms, warm_way.pass_ms / cold_way.pass_ms * 100, warm_way.alone_ms,
                    (warm_way.pass_ms / warm_way.alone_ms - 1) * 100);
        std::fflush(stdout);
    }

    passes_beside_a_check(launcher, &through_launcher, runs);
    QDir::setCurrent(dir.path());

    // Two windows in two folders whose passes alternate, on 20 and on 500 lines: after the first
    // pass of each, every pass finds its folder's language server warm, as fast as one folder's.
    for (const int lines : {20, 500}) {
        QTemporaryDir first_folder, second_folder;
        QPlainTextEdit second_editor;
        editor.setPlainText(WarmService::benchmark_source(lines));
        second_editor.setPlainText(WarmService::benchmark_source(lines) +
                                   QStringLiteral("y: int = 'b'\n"));
        for (const auto &[folder, text] :
             {std::pair{&first_folder, &editor}, std::pair{&second_folder, &second_editor}}) {
            QDir::setCurrent(folder->path());
            wait_until_warm(launcher, &through_launcher, text);
            wait_until_idle(launcher);
        }
        const int servers_before =
            WarmService::status(launcher).value(QLatin1String("language_servers")).toInt();
        QList<double> passes;
        for (int i = 0; i < 2 * runs; ++i) {
            const bool first = i % 2 == 0;
            QDir::setCurrent((first ? first_folder : second_folder).path());
            QPlainTextEdit *text = first ? &editor : &second_editor;
            text->appendPlainText(QStringLiteral("z_%1 = %1").arg(i)); // each pass sees new text
            passes.append(Bench::time_ms([&] { run_pass(through_launcher, text); }));
        }
        const int servers_after =
            WarmService::status(launcher).value(QLatin1String("language_servers")).toInt();
        std::printf("two folders alternating, %d lines: median %.1f ms a pass (%d passes), "
                    "%d language server(s) started meanwhile\n",
                    lines, Bench::median(passes), int(passes.size()),
                    servers_after - servers_before);
        std::fflush(stdout);
        QDir::setCurrent(dir.path());
    }
    editor.setPlainText(WarmService::benchmark_source(5000));

    // Memory on the 5,000-line file, which the editor still holds, from a fresh service: after
    // its first pass, after ten and after `memory_passes`. The language server's heap grows over
    // its first passes before it levels off, so the tenth is shown too.
    stop_service(launcher);
    run_pass(through_launcher, &editor); // answered by the command line; starts the service
    wait_until_warm(launcher, &through_launcher, &editor);
    const auto resident = [&] {
        return WarmService::status(launcher).value(QLatin1String("resident_kib")).toInteger() /
               1024.0;
    };
    const double first = resident();
    double tenth = first;
    for (int i = 1; i <= memory_passes; ++i) {
        editor.appendPlainText(QStringLiteral("x_%1 = %1").arg(i)); // each pass sees new text
        run_pass(through_launcher, &editor);
        if (i == 10)
            tenth = resident();
    }
    const double last = resident();
    std::printf("service memory on 5000 lines (MiB): %.1f after the first pass, %.1f after 10, "
                "%.1f after %d (x%.2f of the first, x%.2f of the tenth); %d language server(s) "
                "started\n",
                first, tenth, last, memory_passes, last / first, last / tenth,
                WarmService::status(launcher).value(QLatin1String("language_servers")).toInt());
    stop_service(launcher);
    return 0;
}
