// Opening a large .py file given on the command line, in the real IDE window.
//
//   QT_QPA_PLATFORM=offscreen build/bench/open_bench [--runs N] [--only 10|50]
//
// Each run is a process of its own (the benchmark starts itself), which makes a window, shows it
// and opens the file right away, as main() does with the files named on its command line, then runs
// the event loop until the whole file is in the tab and a key typed at its end (Ctrl+End, then "x")
// has been handled and painted. Meanwhile a 5 ms ticker in the event loop records the window's
// longest stall, and a key press (F20, which changes no text) is posted to the window as the window
// system delivers one, once as the open begins and then every 20 ms of the event loop, each timed
// until the editor or the window gets it. For the files of 10 MB and 50 MB (the standard library's
// _pydecimal, repeated) it prints, median and largest of N runs (default 3):
// - the command to the first paint of the tab, and to the whole file shown with the key at its
//   end handled and painted;
// - the longest stall of the event loop and the longest wait of a key until it was handled;
// - for 50 MB, the resident memory of the window with the file open: once the key was handled,
//   3 s later, and after the window was made narrower (the toolkit lays out every line for the new
//   width), with the highest it ever was;
// - for 50 MB, on Unix, the real program started with the file, asked to end by SIGTERM 0.2, 0.5,
//   1 and 2 s after its start: from the signal until the process has ended.
#include "app/ide.h"
#include "bench_common.h"
#include "tests/warmservice.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

// A .py file of at least `bytes` bytes of ASCII: the standard library's _pydecimal, repeated.
static QString make_file(const QTemporaryDir &parent, qint64 bytes, qint64 *size)
{
    const QByteArray source = WarmService::benchmark_source(100000).toUtf8();
    QString path = parent.filePath(QStringLiteral("large_%1.py").arg(bytes));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    for (*size = 0; *size < bytes; *size += source.size())
        file.write(source);
    return path;
}

// Posts a key press to the window, as the window system delivers one, every `interval_ms` of the
// event loop, and remembers the longest a key waited until a widget got it.
class KeyProbe : public QObject
{
public:
    explicit KeyProbe(QWindow *window) : window(window)
    {
        qApp->installEventFilter(this);
        ticker.setInterval(20);
        connect(&ticker, &QTimer::timeout, this, &KeyProbe::post);
        ticker.start();
        post();
    }
    ~KeyProbe() override { qApp->removeEventFilter(this); }
    double longest_ms = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress && watched->isWidgetType() && posted.isValid() &&
            static_cast<QKeyEvent *>(event)->key() == Qt::Key_F20) {
            longest_ms = std::max(longest_ms, posted.nsecsElapsed() / 1e6);
            posted.invalidate();
        }
        return false;
    }

private:
    void post()
    {
        if (posted.isValid())
            return; // the last one is still on its way
        posted.start();
        QCoreApplication::postEvent(window,
                                    new QKeyEvent(QEvent::KeyPress, Qt::Key_F20, Qt::NoModifier));
        QCoreApplication::postEvent(window,
                                    new QKeyEvent(QEvent::KeyRelease, Qt::Key_F20, Qt::NoModifier));
    }

    QWindow *window;
    QTimer ticker;
    QElapsedTimer posted;
};

// Counts the paints of a widget.
class PaintCounter : public QObject
{
public:
    void watch(QWidget *widget)
    {
        if (widget != watched) {
            widget->installEventFilter(this);
            watched = widget;
        }
    }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }

private:
    QWidget *watched = nullptr;
};

static QPlainTextEdit *editor_of(const IDE &ide)
{
    return qobject_cast<QPlainTextEdit *>(
        ide.findChild<QTabWidget *>(QStringLiteral("tabs"))->currentWidget());
}

// Runs the event loop until `done` holds; exits the benchmark after 300 s.
template <typename Condition> static void spin_until(const char *what, Condition &&done)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > 300000) {
            std::fprintf(stderr, "gave up waiting for %s\n", what);
            std::exit(1);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
}

static void post_key(QWindow *window, Qt::Key key, Qt::KeyboardModifiers modifiers,
                     const QString &text = QString())
{
    QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyPress, key, modifiers, text));
    QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyRelease, key, modifiers, text));
}

struct Run
{
    double first_paint_ms = 0;
    double whole_ms = 0; // whole file in, a key at its end handled and painted
    double stall_ms = 0;
    double key_ms = 0;
    double rss_mib = 0;
    double settled_mib = 0;
    double resized_mib = 0;
    double peak_mib = 0;
};

static Run open_once(const QString &path, qint64 size, Bench::StallMeter &meter)
{
    Run run;
    IDE ide;
    PaintCounter painted;
    QElapsedTimer clock;
    meter.reset();
    clock.start();
    ide.show();
    KeyProbe keys(ide.windowHandle());
    ide.open_path(path);
    spin_until("the tab", [&] { return editor_of(ide) != nullptr; });
    QPlainTextEdit *editor = editor_of(ide);
    painted.watch(editor->viewport());
    spin_until("the first paint", [&] { return painted.paints > 0; });
    run.first_paint_ms = clock.nsecsElapsed() / 1e6;
    // The document ends in one paragraph separator of its own.
    spin_until("the whole file", [&] { return editor->document()->characterCount() == size + 1; });
    post_key(ide.windowHandle(), Qt::Key_End, Qt::ControlModifier);
    post_key(ide.windowHandle(), Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    const QTextDocument *document = editor->document();
    spin_until("the key at the end", [&] {
        return document->characterCount() == size + 2 &&
               document->characterAt(int(size)) == QLatin1Char('x');
    });
    // The key would start a diagnostics pass of 50 MB, which is not what is measured here (and
    // whose analyzer would outlive this process).
    for (const char *timer : {"analysis_timer", "prepare_timer"}) {
        if (auto *pending = editor->findChild<QTimer *>(QLatin1String(timer)))
            pending->stop();
    }
    const int paints = painted.paints;
    spin_until("the paint after the key", [&] { return painted.paints > paints; });
    run.whole_ms = clock.nsecsElapsed() / 1e6;
    run.stall_ms = meter.longest_ms;
    run.key_ms = keys.longest_ms;
    run.rss_mib = Bench::resident_kib() / 1024.0;
    Bench::spin(3000);
    run.settled_mib = Bench::resident_kib() / 1024.0;
    ide.resize(ide.width() - 100, ide.height());
    Bench::spin(500);
    run.resized_mib = Bench::resident_kib() / 1024.0;
    run.peak_mib = Bench::resident_kib("VmHWM:") / 1024.0;
    return run;
}

// The child's figures, one line: "opened" and the fields of Run in order.
static int run_child(int argc, char *argv[])
{
    QApplication app(argc, argv);
    Bench::StallMeter meter;
    const Run run =
        open_once(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toLongLong(), meter);
    std::printf("opened %f %f %f %f %f %f %f %f\n", run.first_paint_ms, run.whole_ms, run.stall_ms,
                run.key_ms, run.rss_mib, run.settled_mib, run.resized_mib, run.peak_mib);
    std::fflush(stdout);
    // The window's teardown is not measured.
    std::_Exit(0);
}

static Run run_in_child(const QString &path, qint64 size)
{
    QProcess child;
    child.setStandardErrorFile(QProcess::nullDevice());
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), path, QString::number(size)});
    child.waitForFinished(600000);
    const QList<QByteArray> words = child.readAllStandardOutput().trimmed().split(' ');
    if (words.size() != 9 || words.first() != "opened") {
        std::fprintf(stderr, "the window did not report its figures\n");
        std::exit(1);
    }
    Run run;
    double *fields[] = {&run.first_paint_ms, &run.whole_ms,    &run.stall_ms,    &run.key_ms,
                        &run.rss_mib,        &run.settled_mib, &run.resized_mib, &run.peak_mib};
    for (int i = 0; i < 8; ++i)
        *fields[i] = words.at(i + 1).toDouble();
    return run;
}

#ifdef Q_OS_UNIX
// Starts the IDE's program with `path` and sends it SIGTERM `after_ms` later; the time from the
// signal until the program has ended.
static double end_after_sigterm(const QString &path, int after_ms)
{
    QProcess ide;
    ide.setStandardOutputFile(QProcess::nullDevice());
    ide.setStandardErrorFile(QProcess::nullDevice());
    ide.start(QStringLiteral(QUILLMERE_PROGRAM), {path});
    if (!ide.waitForStarted()) {
        std::fprintf(stderr, "cannot start %s\n", QUILLMERE_PROGRAM);
        std::exit(1);
    }
    QThread::msleep(after_ms);
    QElapsedTimer clock;
    clock.start();
    ide.terminate();
    if (!ide.waitForFinished(120000)) {
        std::fprintf(stderr, "the IDE did not end within 120 s of SIGTERM\n");
        std::exit(1);
    }
    return clock.nsecsElapsed() / 1e6;
}
#endif

static void print(const QByteArray &what, const QList<double> &values, const char *unit,
                  const char *goal)
{
    std::printf("%-68s median %8.1f %s   max %8.1f %s   (goal %s)\n", what.constData(),
                Bench::median(values), unit, *std::max_element(values.cbegin(), values.cend()),
                unit, goal);
    std::fflush(stdout);
}

int main(int argc, char *argv[])
{
    if (argc == 4 && QByteArray(argv[1]) == "--child")
        return run_child(argc, argv);

    QCoreApplication app(argc, argv);
    const int runs = Bench::int_option(argc, argv, "--runs", 3);
    const int only = Bench::int_option(argc, argv, "--only", 0);
    QTemporaryDir work;
    if (qEnvironmentVariableIsEmpty("QUILLMERE_ANALYZER_RUNTIME_DIR"))
        qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(work.filePath("service")));
    QDir::setCurrent(work.path());

    for (const int mb : {10, 50}) {
        if (only != 0 && only != mb)
            continue;
        qint64 size = 0;
        const QString path = make_file(work, qint64(mb) * 1000 * 1000, &size);
        QList<Run> results;
        for (int i = 0; i < runs; ++i)
            results.append(run_in_child(path, size));
        const auto column = [&](double Run::*field) {
            QList<double> values;
            for (const Run &run : std::as_const(results))
                values.append(run.*field);
            return values;
        };
        const QByteArray name =
            "open " + QByteArray::number(mb) + " MB .py from the command line: ";
        print(name + "first paint of the tab", column(&Run::first_paint_ms), "ms", "<= 100 ms");
        print(name + "whole, a key at its end painted", column(&Run::whole_ms), "ms",
              mb == 10 ? "<= 600 ms" : "<= 2500 ms");
        print(name + "longest stall (5 ms ticker)", column(&Run::stall_ms), "ms", "<= 100 ms");
        print(name + "longest wait of a key", column(&Run::key_ms), "ms", "<= 100 ms");
        if (mb != 50)
            continue;
        print("window with 50 MB open: resident memory, the key at its end handled",
              column(&Run::rss_mib), "MiB", "<= 600 MiB");
        print("window with 50 MB open: resident memory 3 s later", column(&Run::settled_mib), "MiB",
              "<= 600 MiB");
        print("window with 50 MB open: resident memory, the window made narrower",
              column(&Run::resized_mib), "MiB", "none");
        print("window with 50 MB open: the highest resident memory", column(&Run::peak_mib), "MiB",
              "none");
#ifdef Q_OS_UNIX
        for (const int after_ms : {200, 500, 1000, 2000}) {
            QList<double> ends;
            for (int i = 0; i < runs; ++i)
                ends.append(end_after_sigterm(path, after_ms));
            print("50 MB on the command line, SIGTERM " + QByteArray::number(after_ms) +
                      " ms after start: until the program ended",
                  ends, "ms", "<= 1000 ms");
        }
#endif
    }
    QDir::setCurrent(QDir::tempPath());
    return 0;
}
