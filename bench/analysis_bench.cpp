// How long a diagnostics pass holds the window, against the analyzer's own time.
//
//   QT_QPA_PLATFORM=offscreen build/bench/analysis_bench [--runs N] [--analyzer PROGRAM]
//
// In a temporary working directory, for a small file and a 500-line file, times
// Analyzer::run_analysis() on an editor holding the text against running
// "PROGRAM temp_analysis.py --outputjson" directly on the same file, interleaved. PROGRAM is the
// analyzer of this build unless given.
#include "bench_common.h"
#include "diagnostics/analyzer.h"

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <cstdio>

// A module of `lines` lines with a type error every fifty lines.
static QString python_source(int lines)
{
    QStringList source = {QStringLiteral("import os"), QStringLiteral("")};
    for (int i = 0; source.size() < lines; ++i) {
        source << QStringLiteral("def function_%1(value: int) -> int:").arg(i)
               << QStringLiteral("    total = value * %1").arg(i)
               << QStringLiteral("    for item in range(value):")
               << QStringLiteral("        total += item + len(os.sep)")
               << (i % 10 == 0 ? QStringLiteral("    return str(total)")
                               : QStringLiteral("    return total"));
    }
    return source.mid(0, lines).join(QLatin1Char('\n')) + QLatin1Char('\n');
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    int runs = 7;
    QString program = Analyzer::default_command();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (QByteArray(argv[i]) == "--runs")
            runs = std::max(1, QByteArray(argv[i + 1]).toInt());
        else if (QByteArray(argv[i]) == "--analyzer")
            program = QString::fromLocal8Bit(argv[i + 1]);
    }

    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    Analyzer analyzer(program);
    std::printf("diagnostics pass against %s, median of %d runs\n", qPrintable(program), runs);
    for (const int lines : {20, 500}) {
        QPlainTextEdit editor;
        editor.setPlainText(python_source(lines));
        analyzer.run_analysis(&editor); // warm the caches; writes temp_analysis.py
        QList<double> pass, direct;
        for (int i = 0; i < runs; ++i) {
            pass.append(Bench::time_ms([&] { analyzer.run_analysis(&editor); }));
            direct.append(Bench::time_ms([&] {
                Bench::run_directly(
                    program, {QStringLiteral("temp_analysis.py"), QStringLiteral("--outputjson")});
            }));
        }
        const double pass_ms = Bench::median(pass), direct_ms = Bench::median(direct);
        std::printf("  %4d lines: pass %8.1f ms   analyzer alone %8.1f ms   overhead %+6.1f %%"
                    "   (%d bands)\n",
                    lines, pass_ms, direct_ms, (pass_ms / direct_ms - 1) * 100,
                    int(editor.extraSelections().size()));
    }
    return 0;
}
