// Start-up time and memory of the main window, against a bare Qt window of the same shape.
//
//   QT_QPA_PLATFORM=offscreen build/bench/startup_bench [--runs N]
//   xvfb-run -a build/bench/startup_bench [--runs N]          (a real X11 window)
//
// For each run, starts itself once per window kind as a child process and takes the time from
// starting the child to the child's report that the window is shown and its first paint is done;
// the child also reports its resident memory at that moment. Prints medians over all runs.
#include "app/ide.h"
#include "bench_common.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileSystemModel>
#include <QMainWindow>
#include <QProcess>
#include <QSplitter>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <memory>

static std::unique_ptr<QMainWindow> bare_window()
{
    auto window = std::make_unique<QMainWindow>();
    window->resize(1100, 700);
    auto *model = new QFileSystemModel(window.get());
    model->setRootPath(QDir::currentPath());
    auto *tree = new QTreeView;
    tree->setModel(model);
    tree->setRootIndex(model->index(QDir::currentPath()));
    auto *right = new QWidget;
    auto *column = new QVBoxLayout(right);
    column->addWidget(new QTabWidget);
    column->addWidget(new QTextEdit);
    auto *splitter = new QSplitter;
    splitter->addWidget(tree);
    splitter->addWidget(right);
    window->setCentralWidget(splitter);
    return window;
}

// Prints "painted RSS" once the window's first paint has been handled, then quits.
class FirstPaint : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !seen) {
            seen = true;
            QTimer::singleShot(0, [] {
                std::printf("painted %ld\n", Bench::resident_kib());
                std::fflush(stdout);
                QCoreApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool seen = false;
};

static int run_child(int argc, char *argv[], const QString &kind)
{
    QApplication app(argc, argv);
    std::unique_ptr<QMainWindow> window;
    if (kind == QLatin1String("ide"))
        window = std::make_unique<IDE>();
    else
        window = bare_window();
    FirstPaint first_paint;
    window->installEventFilter(&first_paint);
    window->show();
    return QApplication::exec();
}

struct Sample
{
    double ms = 0;
    long kib = 0;
};

static Sample measure(const QString &program, const QString &kind)
{
    QProcess child;
    child.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    child.start(program, {QStringLiteral("--child"), kind});
    while (!child.canReadLine() && child.waitForReadyRead(30000)) {
    }
    const double ms = clock.nsecsElapsed() / 1e6;
    const QList<QByteArray> words = child.readLine().trimmed().split(' ');
    child.waitForFinished(30000);
    if (words.size() != 2 || words.first() != "painted") {
        std::fprintf(stderr, "the %s window did not report its first paint\n", qPrintable(kind));
        std::exit(1);
    }
    return {ms, words.at(1).toLong()};
}

int main(int argc, char *argv[])
{
    if (argc == 3 && QByteArray(argv[1]) == "--child")
        return run_child(argc, argv, QString::fromLocal8Bit(argv[2]));

    const int runs = Bench::int_option(argc, argv, "--runs", 11);
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();

    QList<double> ide_ms, bare_ms;
    QList<long> ide_kib, bare_kib;
    for (int i = 0; i < runs; ++i) { // interleaved, so both see the same machine load
        const Sample ide = measure(self, QStringLiteral("ide"));
        const Sample bare = measure(self, QStringLiteral("bare"));
        ide_ms.append(ide.ms);
        ide_kib.append(ide.kib);
        bare_ms.append(bare.ms);
        bare_kib.append(bare.kib);
    }
    const double ide_time = Bench::median(ide_ms), bare_time = Bench::median(bare_ms);
    const long ide_memory = Bench::median(ide_kib), bare_memory = Bench::median(bare_kib);
    std::printf("start to first paint, median of %d runs (platform %s)\n", runs,
                qPrintable(qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("default"))));
    std::printf("  Quillmere IDE   %8.1f ms  %8.1f MiB resident\n", ide_time, ide_memory / 1024.0);
    std::printf("  bare Qt window  %8.1f ms  %8.1f MiB resident\n", bare_time,
                bare_memory / 1024.0);
    std::printf("  ratio           %8.2f x   %8.2f x\n", ide_time / bare_time,
                double(ide_memory) / double(bare_memory));
    return 0;
}
