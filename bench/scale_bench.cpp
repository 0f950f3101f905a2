// What large inputs cost the window: a long folder listing, a large file, a large folder.
//
//   QT_QPA_PLATFORM=offscreen build/bench/scale_bench [--runs N] [--only ls|open|cd]
//
// In the real IDE window, shown, with the 5 ms ticker of a StallMeter in its event loop:
// - `cd` into folders of 10,000 and 100,000 entries: the window's longest stall in the 8 s after
//   Return, while the tree shows the folder (a new window each run, as the model keeps what it has
//   read), and how long until the tree shows every entry;
// - `ls` in folders of 10,000 and 100,000 entries, after the `cd` there and the tree settled:
//   Return to the next prompt painted, the longest a key waits to be handled meanwhile (keys come
//   every 10 ms from another thread, as from the window system, whatever the window is doing),
//   and the longest stall in the 2 s after; the first run checks that the terminal shows one
//   paragraph per entry in the order the system lists them;
// - opening .py files of 10 MB and 50 MB (real source, repeated) with Open File: the command to
//   the new tab painted, and the longest stall in the 3 s after.
// Prints the median and the largest of N runs (default 3), and the goal where there is one.
#include "app/ide.h"
#include "bench_common.h"
#include "fixeddialogs.h"
#include "terminal/terminal.h"
#include "tests/warmservice.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <QTreeView>

#include <atomic>
#include <cstdio>
#include <thread>

// Records the first paint of the widget it watches from reset() on.
class PaintWatcher : public QObject
{
public:
    explicit PaintWatcher(QWidget *widget) { widget->installEventFilter(this); }
    bool painted = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

// Runs the event loop until `watcher` has seen a paint (at most 120 s); false if it has not.
static bool wait_for_paint(const PaintWatcher &watcher)
{
    QElapsedTimer waited;
    waited.start();
    while (!watcher.painted && waited.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return watcher.painted;
}

// A folder of `count` empty files with names of assorted lengths, made once.
static QString make_folder(const QTemporaryDir &parent, int count)
{
    QString path = parent.filePath(QStringLiteral("entries_%1").arg(count));
    QDir().mkpath(path);
    for (int i = 0; i < count; ++i) {
        QFile file(path +
                   QStringLiteral("/%1_%2.py").arg(i % 7 ? "module" : "a_longer_name").arg(i));
        file.open(QIODevice::WriteOnly);
    }
    return path;
}

// A .py file of at least `bytes` bytes: the standard library's _pydecimal, repeated.
static QString make_file(const QTemporaryDir &parent, qint64 bytes)
{
    const QByteArray source = WarmService::benchmark_source(100000).toUtf8();
    QString path = parent.filePath(QStringLiteral("large_%1.py").arg(bytes));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    for (qint64 written = 0; written < bytes; written += source.size())
        file.write(source);
    return path;
}

// Types `command` at the prompt and presses Return.
static void enter(Terminal *terminal, const QString &command)
{
    terminal->insertPlainText(command);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(terminal, &press);
}

// The terminal's paragraphs from `first` on, up to (not including) the last two: header and prompt.
static QStringList listed(const Terminal *terminal, int first)
{
    QStringList names;
    const QTextDocument *document = terminal->document();
    for (QTextBlock block = document->findBlockByNumber(first);
         block.isValid() && block.blockNumber() < document->blockCount() - 2; block = block.next())
        names.append(block.text());
    return names;
}

// Whether the terminal shows the prompt after a listing of `count` names from paragraph `first`
// on (the listing may go in parts).
static bool listing_done(const Terminal *terminal, int first, int count)
{
    const QTextDocument *document = terminal->document();
    return document->blockCount() >= first + count + 2 &&
           document->lastBlock().text().startsWith(terminal->prompt);
}

// Presses a key (F20, which changes no text) at `widget` every 10 ms from another thread, as the
// window system would whatever the window's thread is doing, and keeps the longest time one
// waited until the widget got it.
class KeyProbe : public QObject
{
public:
    explicit KeyProbe(QWidget *widget) : widget(widget)
    {
        widget->installEventFilter(this);
        clock.start();
        presser = std::thread([this] {
            while (!stopping.load()) {
                auto *press = new QKeyEvent(QEvent::KeyPress, Qt::Key_F20, Qt::NoModifier);
                press->setTimestamp(ulong(clock.elapsed()));
                QCoreApplication::postEvent(this->widget, press);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~KeyProbe() override
    {
        stop();
        widget->removeEventFilter(this);
    }
    // Stops pressing and lets the keys pressed so far arrive.
    void stop()
    {
        if (presser.joinable()) {
            stopping.store(true);
            presser.join();
            QCoreApplication::sendPostedEvents(widget, QEvent::KeyPress);
        }
    }
    double longest_ms = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent *>(event)->key() == Qt::Key_F20)
            longest_ms =
                std::max(longest_ms, double(clock.elapsed()) -
                                         double(static_cast<QKeyEvent *>(event)->timestamp()));
        return false;
    }

private:
    QWidget *widget;
    QElapsedTimer clock;
    std::atomic<bool> stopping{false};
    std::thread presser;
};

struct Row
{
    QByteArray name;
    double goal_ms = 0; // none when 0
    QList<double> values;
};

static void print(const Row &row)
{
    if (row.values.isEmpty())
        return;
    const QByteArray goal =
        row.goal_ms > 0 ? "goal <= " + QLocale::c().toString(row.goal_ms, 'f', 0).toUtf8() + " ms"
                        : QByteArray();
    std::printf("%-58s median %8.1f ms   max %8.1f ms   (%lld runs)   %s\n", row.name.constData(),
                Bench::median(row.values),
                *std::max_element(row.values.cbegin(), row.values.cend()),
                static_cast<long long>(row.values.size()), goal.constData());
    std::fflush(stdout);
}

static QByteArray only_option(int argc, char *argv[])
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--only")
            return argv[i + 1];
    }
    return {};
}

// The rows of the folder measured: `cd` there, and `ls` after it.
struct FolderRows
{
    explicit FolderRows(int count)
    {
        const QByteArray entries = QLocale::c().toString(count).toUtf8() + " entries";
        cd = {"cd into " + entries + ": longest stall in 8 s", 100, {}};
        shown = {"cd into " + entries + ": until the tree shows all", 0, {}};
        ls = {
            "ls of " + entries + ": Return to prompt painted", count > 10000 ? 1000.0 : 100.0, {}};
        key = {"ls of " + entries + ": longest a key waits meanwhile", 100, {}};
        after = {"ls of " + entries + ": longest stall in 2 s after", 0, {}};
    }
    Row cd, shown, ls, key, after;
};

// `cd` into the folder in a new window, timed until the tree shows all `count` entries, and the
// longest stall in the 8 s after Return.
static void measure_cd(Terminal *terminal, const QTreeView *tree, const QString &folder, int count,
                       Bench::StallMeter &meter, FolderRows &rows)
{
    QElapsedTimer since;
    double shown_ms = -1;
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (shown_ms < 0 && tree->model()->rowCount(tree->rootIndex()) == count)
            shown_ms = since.nsecsElapsed() / 1e6;
    });
    look.start();
    meter.reset();
    since.start();
    enter(terminal, QStringLiteral("cd ") + folder);
    Bench::spin(8000);
    rows.cd.values << meter.longest_ms;
    if (shown_ms >= 0)
        rows.shown.values << shown_ms;
}

// `ls` there: Return to the prompt after the listing painted, the longest a key waited meanwhile,
// the longest stall in the 2 s after; the first run checks what the terminal shows.
static void measure_ls(Terminal *terminal, const QString &folder, int count, bool check,
                       Bench::StallMeter &meter, FolderRows &rows)
{
    const int first = terminal->document()->blockCount();
    double ms = 0;
    {
        KeyProbe keys(terminal);
        QElapsedTimer clock;
        clock.start();
        enter(terminal, QStringLiteral("ls"));
        while (!listing_done(terminal, first, count) && clock.elapsed() < 300000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        PaintWatcher painted(terminal->viewport());
        if (!wait_for_paint(painted)) {
            std::fprintf(stderr, "the terminal was not painted after ls\n");
            std::exit(1);
        }
        ms = clock.nsecsElapsed() / 1e6;
        keys.stop();
        rows.key.values << keys.longest_ms;
    }
    meter.reset();
    Bench::spin(2000);
    rows.ls.values << ms;
    rows.after.values << meter.longest_ms;
    if (check &&
        listed(terminal, first) != QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                              QDir::System | QDir::NoDotAndDotDot,
                                                          QDir::Unsorted)) {
        std::fprintf(stderr, "ls did not show one paragraph per entry in order\n");
        std::exit(1);
    }
}

static void measure_folder(const QTemporaryDir &work, int count, int runs, Bench::StallMeter &meter,
                           bool with_ls)
{
    const QString folder = make_folder(work, count);
    FolderRows rows(count);
    for (int run = 0; run < runs; ++run) {
        QDir::setCurrent(work.path());
        IDE ide;
        ide.show();
        Bench::spin(500);
        auto *terminal = ide.findChild<Terminal *>();
        terminal->setFocus();
        measure_cd(terminal, ide.findChild<QTreeView *>(), folder, count, meter, rows);
        if (with_ls)
            measure_ls(terminal, folder, count, run == 0, meter, rows);
    }
    for (const Row *row : {&rows.cd, &rows.shown, &rows.ls, &rows.key, &rows.after})
        print(*row);
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int runs = Bench::int_option(argc, argv, "--runs", 3);
    const QByteArray only = only_option(argc, argv);
    const auto wanted = [&](const char *part) { return only.isEmpty() || only == part; };
    QTemporaryDir work;
    if (qEnvironmentVariableIsEmpty("QUILLMERE_ANALYZER_RUNTIME_DIR"))
        qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(work.filePath("service")));
    QDir::setCurrent(work.path());
    Bench::StallMeter meter;

    if (wanted("ls") || wanted("cd")) {
        for (const int count : {10000, 100000})
            measure_folder(work, count, runs, meter, wanted("ls"));
    }

    if (wanted("open")) {
        for (const qint64 mb : {10, 50}) {
            const QString path = make_file(work, mb * 1000 * 1000);
            Row open{
                "open a " + QByteArray::number(mb) + " MB .py file: to the tab painted", 0, {}};
            Row after{"open a " + QByteArray::number(mb) +
                          " MB .py file: longest stall in 3 s after",
                      0,
                      {}};
            for (int run = 0; run < runs; ++run) {
                QDir::setCurrent(work.path());
                IDE ide;
                ide.set_dialogs(std::make_unique<FixedDialogs>(path));
                ide.show();
                Bench::spin(500);
                auto *tabs = ide.findChild<QTabWidget *>(QStringLiteral("tabs"));
                const double ms = Bench::time_ms([&] {
                    ide.open_file_dialog();
                    auto *editor = qobject_cast<QPlainTextEdit *>(tabs->currentWidget());
                    if (!editor) {
                        std::fprintf(stderr, "the file did not open\n");
                        std::exit(1);
                    }
                    PaintWatcher painted(editor->viewport());
                    if (!wait_for_paint(painted)) {
                        std::fprintf(stderr, "the editor was not painted\n");
                        std::exit(1);
                    }
                });
                meter.reset();
                Bench::spin(3000);
                open.values << ms;
                after.values << meter.longest_ms;
            }
            print(open);
            print(after);
        }
    }
    QDir::setCurrent(QDir::tempPath());
    return 0;
}
