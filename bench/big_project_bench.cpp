// A warm pass in a big project: how much of it is the service's own (all but the language
// server's check of the text), against the language server's check and the whole pass, after a
// one-line change of the text.
//
//   QT_QPA_PLATFORM=offscreen build/bench/big_project_bench [--runs N] [--modules M]
//                                                            [--launcher PATH]
//
// In a temporary working directory, a generated project of M (1,500) modules in packages of 25,
// each importing another and declaring a class, a function and a value, and a text that imports
// every module and uses each (so that the language server reads them all). After the service has
// warmed up, N (9) passes through the editor's own analysis code, each after a line added to the
// text. Prints the medians: the whole pass, the language server's check and the service's share
// (from the service's status), with the goals (the share at most 20 ms; the pass at most 1.2 times
// the check). --launcher times another build's launcher (its status may not tell the check).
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

static constexpr int package_size = 25;

// Writes the project below `folder`, and returns the text that uses all of it.
static QString make_project(const QString &folder, int modules)
{
    const auto write = [](const QString &path, const QByteArray &content) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
    };
    write(folder + QStringLiteral("/proj/__init__.py"), "");
    QStringList imports, uses;
    for (int i = 0; i < modules; ++i) {
        const int package = i / package_size, module = i % package_size;
        const int other = (i + 7) % modules;
        const QString name = QStringLiteral("proj/p%1/m%2.py").arg(package).arg(module);
        if (module == 0)
            write(folder + QStringLiteral("/proj/p%1/__init__.py").arg(package), "");
        write(folder + QLatin1Char('/') + name,
              QStringLiteral("from proj.p%1 import m%2 as other\n\n\nclass C%3:\n"
                             "    def f(self, x: int) -> int:\n        return x + 1\n\n\n"
                             "value: int = %3\n\n\ndef g(a: int) -> str:\n"
                             "    return str(a) + str(other.value)\n")
                  .arg(other / package_size)
                  .arg(other % package_size)
                  .arg(module)
                  .toUtf8());
        const QString alias = QStringLiteral("p%1m%2").arg(package).arg(module);
        imports
            << QStringLiteral("from proj.p%1 import m%2 as %3").arg(package).arg(module).arg(alias);
        uses << QStringLiteral("x%1: int = %1.value + %1.C%2().f(1)").arg(alias).arg(module);
    }
    return imports.join(QLatin1Char('\n')) + QLatin1Char('\n') + uses.join(QLatin1Char('\n')) +
           QLatin1Char('\n');
}

static void run_pass(Analyzer &analyzer, QPlainTextEdit *editor)
{
    QEventLoop loop;
    QObject::connect(&analyzer, &Analyzer::analysis_done, &loop, &QEventLoop::quit);
    analyzer.run_analysis(editor);
    if (analyzer.analysing())
        loop.exec();
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int runs = Bench::int_option(argc, argv, "--runs", 9);
    const int modules = Bench::int_option(argc, argv, "--modules", 1500);
    QString launcher = QStringLiteral(LAUNCHER);
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--launcher")
            launcher = QString::fromLocal8Bit(argv[i + 1]);
    }
    QTemporaryDir runtime;
    qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(runtime.filePath("service")));
    QTemporaryDir folder;
    QDir::setCurrent(folder.path());
    QPlainTextEdit editor;
    editor.setPlainText(make_project(folder.path(), modules));
    Analyzer analyzer(launcher);
    analyzer.set_time_limit_ms(600000);
    if (!WarmService::wait_until_warm(
            launcher, [&] { run_pass(analyzer, &editor); }, 120)) {
        std::fprintf(stderr, "the warm service never answered\n");
        return 1;
    }
    WarmService::wait_until_idle_here(launcher, 600000);

    QList<double> passes, checks, shares;
    for (int i = 0; i < runs; ++i) {
        editor.appendPlainText(QStringLiteral("y%1: int = %1").arg(i)); // a one-line change
        passes.append(Bench::time_ms([&] { run_pass(analyzer, &editor); }));
        const QJsonObject now = WarmService::status(launcher);
        const double check = now.value(QLatin1String("last_check_ms")).toDouble(-1);
        checks.append(check);
        shares.append(check < 0 ? -1 : now.value(QLatin1String("last_job_ms")).toDouble() - check);
    }
    QProcess::execute(launcher, {QStringLiteral("--stop")});
    const double pass = Bench::median(passes), check = Bench::median(checks),
                 share = Bench::median(shares);
    std::printf("a warm pass in a project of %d modules, after a one-line change, median of %d\n",
                modules, runs);
    std::printf("  whole pass                        %8.1f ms\n", pass);
    if (check < 0) {
        std::printf("  (this launcher's status tells no check)\n");
        return 0;
    }
    std::printf("  the language server's check       %8.1f ms\n", check);
    std::printf("  the service's own share           %8.1f ms   goal: at most 20 ms\n", share);
    std::printf("  whole pass / check                %8.2fx     goal: at most 1.2x\n",
                pass / check);
    return 0;
}
