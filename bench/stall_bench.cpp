// How long the window stops answering around a diagnostics pass, measured from inside its event
// loop: a 5 ms ticker records the longest gap between its ticks from the change that starts the
// pass until a pass has installed its bands. The real IDE window, the real analyzer.
//
// A window could go on painting and still keep the keys typed meanwhile from the editor, which the
// ticker cannot see. So each pass also reports how long a key waits: a key press posted to the
// window, as the window system delivers one, when the pass starts, timed until the editor handles
// it. The key changes no text and leaves the pass running; the ticker goes on until the pass has
// installed its bands.
//
//   QT_QPA_PLATFORM=offscreen build/bench/stall_bench [--runs N] [--only opened]
//
// With a private service folder (the service is stopped at the end), for the first 500 and 5,000
// lines of the standard library's _pydecimal module with one type error added:
// - first pass: a new window in a new folder, the text pasted 3 s after start;
// - warm pass: one keystroke in a window that has already had a pass (and a service with nothing
//   left to do), then the pause; for 5,000 lines, the 2nd pass since the text came in is shown
//   apart from the 3rd to 5th, as the language server's code still gets faster over the first
//   analyses of a large text;
// - the pause after typing: keys typed with a typist's gaps into the 5,000 lines, then the pause;
// - keystroke to paint: keys typed every 100 ms while the service checks 5,000 lines;
// - a file just opened: a new window in a new folder opens 5,000 lines with Open File 3 s after
//   start; 2 s later a key is typed, then the pause; 1 s after that pass, another key and the
//   pause.
// Prints the median and the largest of N runs; for passes, of the ticker and of the key wait.
#include "app/ide.h"
#include "bench_common.h"
#include "diagnostics/analyzer.h"
#include "fixeddialogs.h"
#include "tests/warmservice.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <cstdio>

static const QString launcher = QStringLiteral(LAUNCHER);
// Pauses measured once 5,000 lines came in: the first is the 2nd pass on them, the rest are warm.
static constexpr int large_pauses = 4;
// A typist's keys: 12 of them, between 80 and 500 ms apart (drawn from the run's number, so each
// run of the benchmark types as it did the last time), then the pause. Many gaps are long enough
// for the text to be handed over to the service, whose check of it cannot be stopped once it runs.
static constexpr int typed_keys = 12;
static constexpr int typing_pauses = 3;

// The benchmarks' source and a line with a type error, so that every pass installs a band.
static QString python_source(int lines)
{
    return WarmService::benchmark_source(lines) + QStringLiteral("wrong: int = \"s\"\n");
}

static QPlainTextEdit *current_editor(IDE &ide)
{
    return qobject_cast<QPlainTextEdit *>(
        ide.findChild<QTabWidget *>(QStringLiteral("tabs"))->currentWidget());
}

// When the pass starts (its timer's event, just before the timer tells the analyzer), posts a key
// press to the editor's window as the window system would, and times it until the editor gets it.
// The key (F20) changes no text, so it starts no pass of its own.
class KeyWait : public QObject
{
public:
    KeyWait(QTimer *timer, QPlainTextEdit *editor) : timer(timer), editor(editor)
    {
        timer->installEventFilter(this);
        editor->installEventFilter(this);
    }
    ~KeyWait() override
    {
        timer->removeEventFilter(this);
        editor->removeEventFilter(this);
    }
    double waited_ms = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == timer && event->type() == QEvent::Timer && !clock.isValid()) {
            clock.start();
            QCoreApplication::postEvent(
                editor->window()->windowHandle(),
                new QKeyEvent(QEvent::KeyPress, Qt::Key_F20, Qt::NoModifier));
            QCoreApplication::postEvent(
                editor->window()->windowHandle(),
                new QKeyEvent(QEvent::KeyRelease, Qt::Key_F20, Qt::NoModifier));
        } else if (watched == editor && event->type() == QEvent::KeyPress &&
                   static_cast<QKeyEvent *>(event)->key() == Qt::Key_F20 && waited_ms < 0) {
            waited_ms = clock.nsecsElapsed() / 1e6;
        }
        return false;
    }

private:
    QTimer *timer;
    QPlainTextEdit *editor;
    QElapsedTimer clock;
};

struct Stall
{
    double longest_ms = 0;  // the ticker's longest gap
    double key_ms = 0;      // how long a key pressed as the pass began waited
    bool abandoned = false; // the pass ended without bands: it reached its time bound
};

// Changes the editor with `change` and returns the longest stall until its pass has ended, and
// how long a key pressed at the start of the pass waited to be handled.
template <typename Change>
static Stall stall_of_pass(QPlainTextEdit *editor, Bench::StallMeter &meter, Change &&change)
{
    auto *timer = editor->findChild<QTimer *>(QStringLiteral("analysis_timer"));
    auto *analyzer = editor->window()->findChild<Analyzer *>();
    bool done = false;
    KeyWait key(timer, editor);
    const auto connection =
        QObject::connect(analyzer, &Analyzer::analysis_done,
                         [&done, editor](QPlainTextEdit *of) { done = done || of == editor; });
    editor->setExtraSelections({});
    meter.reset();
    change();
    QElapsedTimer waited;
    waited.start();
    while ((!done || key.waited_ms < 0) && waited.elapsed() < 60000)
        Bench::spin(5);
    Bench::spin(20); // the tick that ends the stall
    QObject::disconnect(connection);
    if (!done || key.waited_ms < 0) {
        std::fprintf(stderr, "the pass did not end, or the key was not handled\n");
        std::exit(1);
    }
    // Every pass that ends puts a band on the type error; one that reached its time bound leaves
    // the bands as they were, none (the analyzer's message is printed).
    return {meter.longest_ms, key.waited_ms, editor->extraSelections().isEmpty()};
}

static void type_key(QPlainTextEdit *editor, Qt::Key key, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(editor, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(editor, &release);
}

static void end_of_text(QPlainTextEdit *editor)
{
    QTextCursor cursor = editor->textCursor();
    cursor.movePosition(QTextCursor::End);
    editor->setTextCursor(cursor);
}

// Waits until the service has nothing left to do here.
static void wait_until_idle()
{
    WarmService::wait_until_idle_here(launcher, 60000);
}

// Milliseconds from a key press to the editor's next paint.
class PaintClock : public QObject
{
public:
    explicit PaintClock(QWidget *viewport) { viewport->installEventFilter(this); }
    double key_to_paint(QPlainTextEdit *editor)
    {
        painted = false;
        clock.start();
        type_key(editor, Qt::Key_X, QStringLiteral("x"));
        while (!painted && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        return clock.nsecsElapsed() / 1e6;
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }

private:
    QElapsedTimer clock;
    bool painted = false;
};

struct Row
{
    const char *name;
    QList<double> values;
    QList<double> key_values; // of passes: how long a key pressed as the pass began waited
    int abandoned = 0;        // passes abandoned at their time bound

    Row &operator<<(const Stall &stall)
    {
        values << stall.longest_ms;
        key_values << stall.key_ms;
        abandoned += stall.abandoned ? 1 : 0;
        return *this;
    }
    Row &operator<<(double value)
    {
        values << value;
        return *this;
    }
};

static void print_values(const char *name, const char *what, const QList<double> &values)
{
    std::printf("%-46s %-9s median %8.1f ms   max %8.1f ms   (%lld runs)\n", name, what,
                Bench::median(values), *std::max_element(values.cbegin(), values.cend()),
                static_cast<long long>(values.size()));
}

static void print(const Row &row)
{
    print_values(row.name, row.key_values.isEmpty() ? "" : "ticker", row.values);
    if (!row.key_values.isEmpty())
        print_values("", "key wait", row.key_values);
    if (row.abandoned > 0)
        std::printf("%-46s %d abandoned at the bound\n", "", row.abandoned);
    std::fflush(stdout);
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int runs = Bench::int_option(argc, argv, "--runs", 5);
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("QUILLMERE_ANALYZER_RUNTIME_DIR"))
        qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(runtime.filePath("service")));
    const QString small = python_source(500);
    const QString large = python_source(5000);
    Bench::StallMeter meter;

    Row first{"first pass, new folder, 500 lines", {}, {}, 0};
    Row warm_small{"warm pass, 500 lines", {}, {}, 0};
    Row second_large{"5,000 lines, 2nd pass since they came in", {}, {}, 0};
    Row warm_large{"warm pass, 5,000 lines (3rd to 5th)", {}, {}, 0};
    Row typing{"5,000 lines, the pause after typing", {}, {}, 0};
    Row keys{"keystroke to paint during a 5,000-line check", {}, {}, 0};
    Row opened{"5,000 lines just opened, 1st and 2nd edit", {}, {}, 0};
    // "--only opened" measures only the file just opened.
    bool all = true;
    for (int i = 1; i + 1 < argc; ++i)
        all = all && !(QByteArray(argv[i]) == "--only" && QByteArray(argv[i + 1]) == "opened");
    for (int run = 0; all && run < runs; ++run) {
        QTemporaryDir folder;
        QDir::setCurrent(folder.path());
        IDE ide;
        QObject::connect(
            ide.findChild<Analyzer *>(), &Analyzer::failed,
            [](const QString &message) { std::fprintf(stderr, "%s\n", qPrintable(message)); });
        ide.show();
        Bench::spin(3000);
        ide.new_tab();
        QPlainTextEdit *editor = current_editor(ide);
        first << stall_of_pass(editor, meter, [&] { editor->insertPlainText(small); });
        end_of_text(editor);
        wait_until_idle();
        warm_small << stall_of_pass(
            editor, meter, [&] { type_key(editor, Qt::Key_Return, QStringLiteral("\n")); });

        editor->setPlainText(large);
        end_of_text(editor);
        stall_of_pass(editor, meter,
                      [&] { type_key(editor, Qt::Key_Return, QStringLiteral("\n")); });
        // A user who pauses between edits, again and again.
        for (int pause = 0; pause < large_pauses; ++pause) {
            wait_until_idle();
            const Stall stall = stall_of_pass(
                editor, meter, [&] { type_key(editor, Qt::Key_Return, QStringLiteral("\n")); });
            (pause == 0 ? second_large : warm_large) << stall;
        }

        QRandomGenerator gaps(run);
        for (int pause = 0; pause < typing_pauses; ++pause) {
            wait_until_idle();
            typing << stall_of_pass(editor, meter, [&] {
                for (int key = 0; key < typed_keys; ++key) {
                    type_key(editor, Qt::Key_X, QStringLiteral("x"));
                    Bench::spin(gaps.bounded(80, 501));
                }
                type_key(editor, Qt::Key_Return, QStringLiteral("\n"));
            });
        }

        // The service checks the text handed over after this change while keys are typed.
        PaintClock paint(editor->viewport());
        type_key(editor, Qt::Key_Return, QStringLiteral("\n"));
        Bench::spin(Analyzer::prepare_delay_ms + 50);
        for (int key = 0; key < 5; ++key) {
            keys << paint.key_to_paint(editor);
            Bench::spin(100);
        }
        QDir::setCurrent(QDir::tempPath());
    }
    for (int run = 0; run < runs; ++run) {
        QTemporaryDir folder;
        QDir::setCurrent(folder.path());
        const QString path = folder.filePath(QStringLiteral("opened.py"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(large.toUtf8());
        file.close();
        IDE ide;
        ide.set_dialogs(std::make_unique<FixedDialogs>(path));
        ide.show();
        Bench::spin(3000);
        ide.open_file_dialog();
        QPlainTextEdit *editor = current_editor(ide);
        end_of_text(editor);
        Bench::spin(2000);
        for (int edit = 0; edit < 2; ++edit) {
            opened << stall_of_pass(
                editor, meter, [&] { type_key(editor, Qt::Key_Return, QStringLiteral("\n")); });
            Bench::spin(1000);
        }
        QDir::setCurrent(QDir::tempPath());
    }
    if (all) {
        print(first);
        print(warm_small);
        print(second_large);
        print(warm_large);
        print(typing);
        print(keys);
    }
    print(opened);
    QProcess::execute(launcher, {QStringLiteral("--stop")});
    return 0;
}
