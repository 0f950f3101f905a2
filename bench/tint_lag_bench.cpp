// How far the tint lags behind the text while typing goes on: the real IDE window, the real warm
// analyzer, keys delivered to the window as the window system delivers them.
//
//   QT_QPA_PLATFORM=offscreen build/bench/tint_lag_bench [--runs N] [--busy N] [--only idle|busy]
//
// The text is the standard library's _pydecimal module (6,425 lines here) with a comment line and
// a line at its end. Each row times, from a change to that last line, how long until its band
// shows (an error typed: "wrong: int = 'x'") or goes (the error fixed: "right = 1"):
// - quiet: nothing is typed after the change;
// - typing: three keys are typed into the comment line above it, 1.2 to 1.5 s apart (drawn from
//   the run's number), as someone who goes on writing; the change stays as it was.
// The first row is a text the language server has not seen: the file opened with Open File in a
// new window in a new folder, 2 s after the window came up, and the error typed at once. The
// others are the same text once the language server has checked it (warm). Each row is measured
// idle and with N processes running `yes > /dev/null` beside it (6 by default). A band that does
// not come within 60 s counts as starved. The goal: while typing goes on, the band shows (or
// goes) within the quiet lag plus one pause, and never starves.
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
#include <QTextBlock>
#include <QWindow>

#include <cstdio>
#include <memory>
#include <vector>

static const QString launcher = QStringLiteral(LAUNCHER);
static constexpr int starved_ms = 60000;
static constexpr int typed_keys = 3;
static const QString error_line = QStringLiteral("wrong: int = 'x'");
static const QString fixed_line = QStringLiteral("right = 1");

static QPlainTextEdit *current_editor(IDE &ide)
{
    return qobject_cast<QPlainTextEdit *>(
        ide.findChild<QTabWidget *>(QStringLiteral("tabs"))->currentWidget());
}

static bool banded(const QPlainTextEdit *editor, int block)
{
    const auto bands = editor->extraSelections();
    return std::any_of(bands.cbegin(), bands.cend(),
                       [block](const QTextEdit::ExtraSelection &band) {
                           return band.cursor.blockNumber() == block;
                       });
}

// A key pressed and released in the editor's window, as the window system hands it over.
static void press(QPlainTextEdit *editor, Qt::Key key, const QString &text = QString())
{
    QWindow *window = editor->window()->windowHandle();
    QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
    QCoreApplication::postEvent(window,
                                new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, text));
    QCoreApplication::sendPostedEvents();
}

// Puts `line` in place of the editor's last line, as one edit, with the cursor at the end of the
// comment line above it.
static void change_last_line(QPlainTextEdit *editor, const QString &line)
{
    QTextCursor last(editor->document()->lastBlock());
    last.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    last.insertText(line);
    QTextCursor comment(editor->document()->lastBlock().previous());
    comment.movePosition(QTextCursor::EndOfBlock);
    editor->setTextCursor(comment);
}

// Waits until the service has nothing left to do here.
static void wait_until_idle()
{
    WarmService::wait_until_idle_here(launcher, 120000);
}

// Changes the last line to `line`, types on if `typing`, and returns the milliseconds until the
// last line's band shows (`shows`) or goes; starved_ms when it does not within that.
static double lag_of(QPlainTextEdit *editor, const QString &line, bool shows, bool typing,
                     QRandomGenerator &gaps)
{
    const int block = editor->document()->blockCount() - 1;
    change_last_line(editor, line);
    QElapsedTimer clock;
    clock.start();
    qint64 next_key_ms = typing ? gaps.bounded(1200, 1501) : -1;
    int keys = 0;
    while (clock.elapsed() < starved_ms) {
        if (banded(editor, block) == shows)
            return clock.nsecsElapsed() / 1e6;
        if (next_key_ms >= 0 && clock.elapsed() >= next_key_ms) {
            press(editor, Qt::Key_X, QStringLiteral("x"));
            next_key_ms = ++keys < typed_keys ? next_key_ms + gaps.bounded(1200, 1501) : -1;
        }
        Bench::spin(5);
    }
    return starved_ms;
}

struct Row
{
    const char *name;
    QList<double> quiet;
    QList<double> typing;
};

static void print_values(const char *name, const char *what, const QList<double> &values)
{
    if (values.isEmpty())
        return;
    const auto starved = std::count(values.cbegin(), values.cend(), double(starved_ms));
    std::printf("%-48s %-7s median %8.0f ms   max %8.0f ms   (%lld runs, %lld starved)\n", name,
                what, Bench::median(values), *std::max_element(values.cbegin(), values.cend()),
                static_cast<long long>(values.size()), static_cast<long long>(starved));
}

static void print(const Row &row)
{
    print_values(row.name, "quiet", row.quiet);
    print_values("", "typing", row.typing);
    std::fflush(stdout);
}

// One window in a new folder that opens the text with Open File, 2 s after it came up.
class Session
{
public:
    Session(const QString &text, int number)
    {
        QDir::setCurrent(folder.path());
        const QString path = folder.filePath(QStringLiteral("opened.py"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        // The run's number makes the text one the language server has never seen.
        file.write(QStringLiteral("# run %1\n").arg(number).toUtf8() + text.toUtf8());
        file.close();
        ide = std::make_unique<IDE>();
        QObject::connect(
            ide->findChild<Analyzer *>(), &Analyzer::failed,
            [](const QString &message) { std::fprintf(stderr, "%s\n", qPrintable(message)); });
        ide->set_dialogs(std::make_unique<FixedDialogs>(path));
        ide->show();
        ide->activateWindow();
        Bench::spin(2000);
        ide->open_file_dialog();
        editor = current_editor(*ide);
        editor->setFocus();
    }
    ~Session() { QDir::setCurrent(QDir::tempPath()); }

    QTemporaryDir folder;
    std::unique_ptr<IDE> ide;
    QPlainTextEdit *editor = nullptr;
};

// Processes that keep the machine busy while they live.
class BusyProcesses
{
public:
    explicit BusyProcesses(int count)
    {
        for (int i = 0; i < count; ++i) {
            auto process = std::make_unique<QProcess>();
            process->setStandardOutputFile(QProcess::nullDevice());
            process->start(QStringLiteral("yes"), QStringList());
            if (!process->waitForStarted()) {
                std::fprintf(stderr, "cannot start yes\n");
                std::exit(1);
            }
            processes.push_back(std::move(process));
        }
    }
    ~BusyProcesses()
    {
        for (const auto &process : processes) {
            process->kill();
            process->waitForFinished();
        }
    }

private:
    std::vector<std::unique_ptr<QProcess>> processes;
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const int runs = Bench::int_option(argc, argv, "--runs", 3);
    const int busy = Bench::int_option(argc, argv, "--busy", 6);
    QByteArray only;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--only")
            only = argv[i + 1];
    }
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("QUILLMERE_ANALYZER_RUNTIME_DIR"))
        qputenv("QUILLMERE_ANALYZER_RUNTIME_DIR", QFile::encodeName(runtime.filePath("service")));
    const QString text = WarmService::benchmark_source(100000) + QStringLiteral("# notes\n");
    const int lines = int(text.count(QLatin1Char('\n'))) - 1; // the module's own

    for (const bool loaded : {false, true}) {
        if (only.size() > 0 && only != (loaded ? "busy" : "idle"))
            continue;
        const auto load = loaded ? std::make_unique<BusyProcesses>(busy) : nullptr;
        const QByteArray opened_name =
            QStringLiteral("%L1 lines just opened: the error's band shows").arg(lines).toUtf8();
        Row opened{opened_name.constData(), {}, {}};
        Row warm_error{"warm: the error's band shows", {}, {}};
        Row warm_fix{"warm: the fixed error's band goes", {}, {}};
        for (int run = 0; run < runs; ++run) {
            QRandomGenerator gaps(static_cast<quint32>(run));
            for (const bool typing : {false, true}) {
                Session session(text, run * 2 + (typing ? 1 : 0) + (loaded ? 1000 : 0));
                QPlainTextEdit *editor = session.editor;
                (typing ? opened.typing : opened.quiet)
                    << lag_of(editor, error_line, true, typing, gaps);
                wait_until_idle();
                (typing ? warm_fix.typing : warm_fix.quiet)
                    << lag_of(editor, fixed_line, false, typing, gaps);
                wait_until_idle();
                (typing ? warm_error.typing : warm_error.quiet)
                    << lag_of(editor, error_line, true, typing, gaps);
                wait_until_idle();
            }
        }
        std::printf(
            "== %s\n",
            loaded
                ? QStringLiteral("with %1 busy processes beside it").arg(busy).toUtf8().constData()
                : "idle");
        print(opened);
        print(warm_error);
        print(warm_fix);
    }
    QProcess::execute(launcher, {QStringLiteral("--stop")});
    return 0;
}
