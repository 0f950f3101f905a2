// What Run (F5) adds on top of the interpreter.
//
//   QT_QPA_PLATFORM=offscreen build/bench/run_bench [--runs N]
//
// In a temporary working directory, times run_current_file() on a small script against starting
// "python temp_run.py" directly on the same file, interleaved, and prints the medians and the
// overhead in percent.
#include "app/ide.h"
#include "bench_common.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int runs = Bench::int_option(argc, argv, "--runs", 21);

    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    IDE ide;
    ide.new_tab(QStringLiteral("total = sum(range(1000))\nprint('total', total)\n"));

    QList<double> through_ide, direct;
    ide.run_current_file(); // warm the file system and the interpreter's caches
    for (int i = 0; i < runs; ++i) {
        through_ide.append(Bench::time_ms([&] { ide.run_current_file(); }));
        direct.append(Bench::time_ms([] {
            Bench::run_directly(QStringLiteral("python"), {QStringLiteral("temp_run.py")});
        }));
    }
    const double ide_ms = Bench::median(through_ide), direct_ms = Bench::median(direct);
    std::printf("Run (F5) on a small script, median of %d runs\n", runs);
    std::printf("  run_current_file      %8.2f ms\n", ide_ms);
    std::printf("  python temp_run.py    %8.2f ms\n", direct_ms);
    std::printf("  overhead              %+8.1f %%\n", (ide_ms / direct_ms - 1) * 100);
    return 0;
}
