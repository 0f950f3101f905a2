// How long Save takes on a large file.
//
//   build/bench/save_bench [--runs N] [--mib M] [--in FOLDER]
//
// In a temporary folder below FOLDER (default: the system's temporary folder), saves M MiB
// (default 200) of 100-character Python lines over an existing file N times (default 5) with
// SourceText::write, as Save does, and prints the median: once over a file with one name, which
// is replaced by a new file, and once over a file with a second hard link, which is rewritten in
// place. Each save ends with the data on disk (fsync), so on a disk the figures include the
// disk's time; in a memory file system (/dev/shm) they show the program's own. The CPU time
// (this process's, in user and system mode) is what a busy machine does not change much.
#include "bench_common.h"
#include "common/sourcetext.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <unistd.h>

static QString large_text(int mib)
{
    QString line = QStringLiteral("value = compute(1, 2, 3)  # ");
    line += QString(99 - line.size(), QLatin1Char('-')) + QLatin1Char('\n');
    return line.repeated(qsizetype(mib) * 1024 * 1024 / line.size());
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = Bench::int_option(argc, argv, "--runs", 5);
    const int mib = Bench::int_option(argc, argv, "--mib", 200);

    QString parent = QDir::tempPath();
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--in")
            parent = QFile::decodeName(argv[i + 1]);
    }
    QTemporaryDir dir(parent + QStringLiteral("/save_bench-XXXXXX"));
    const QString single = dir.filePath(QStringLiteral("single.py"));
    const QString linked = dir.filePath(QStringLiteral("linked.py"));
    const QString text = large_text(mib);
    if (!SourceText::write(single, text).isEmpty() || !SourceText::write(linked, text).isEmpty() ||
        ::link(QFile::encodeName(linked).constData(),
               QFile::encodeName(dir.filePath(QStringLiteral("second.py"))).constData()) != 0) {
        std::fprintf(stderr, "cannot prepare the files in %s\n", qPrintable(dir.path()));
        return 1;
    }

    QList<double> replaced, in_place, replaced_cpu, in_place_cpu;
    const auto save = [&](const QString &path, QList<double> *wall, QList<double> *cpu) {
        const std::clock_t start = std::clock();
        wall->append(Bench::time_ms([&] { SourceText::write(path, text); }));
        cpu->append(double(std::clock() - start) * 1000 / CLOCKS_PER_SEC);
    };
    for (int i = 0; i < runs; ++i) {
        save(single, &replaced, &replaced_cpu);
        save(linked, &in_place, &in_place_cpu);
    }
    std::printf("Save of %d MiB over an existing file in %s, median of %d runs\n", mib,
                qPrintable(parent), runs);
    std::printf("                           %8s   %8s\n", "elapsed", "CPU");
    std::printf("  replaced by a new file   %8.0f ms%8.0f ms\n", Bench::median(replaced),
                Bench::median(replaced_cpu));
    std::printf("  rewritten in place       %8.0f ms%8.0f ms\n", Bench::median(in_place),
                Bench::median(in_place_cpu));
    return 0;
}
