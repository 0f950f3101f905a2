// Keystroke to done on one very long line: a shown editor as the IDE makes it (with its
// LongLineView) holding a single line of about 1 MB of Python, a key typed in the middle of it,
// the time until the editor has handled the key, coloured the line and painted. Measured with
// PythonHighlighter and without any highlighter, which is what the rest of the editor costs.
//
//   QT_QPA_PLATFORM=offscreen build/bench/long_line_bench --keys 5 --kib 1024
//
// Each key is a letter typed into a word, then Backspace; two further rounds type and remove a
// '#' and a '"', the keys that change the colours of everything after them.

#include "bench_common.h"
#include "editor/editortab.h"
#include "editor/longlineview.h"
#include "editor/pythonhighlighter.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextLayout>

#include <cstdio>
#include <memory>

// One line of `bytes` characters of varied Python: calls, keywords, numbers, strings.
static QString long_line(int bytes)
{
    static const char *const pieces[] = {
        "value_1 = compute(alpha, 42) + beta * 'text'; ",
        "if ready and not done: total += count_3; ",
        "name = \"a string\" if flag else None; ",
        "result.append(Item(key=9, size=0x1F)); ",
        "for index in range(10): pass; ",
    };
    QString line;
    line.reserve(bytes + 64);
    for (int i = 0; line.size() < bytes; ++i)
        line += QLatin1String(pieces[i % 5]);
    line.truncate(bytes);
    return line;
}

// PythonHighlighter with a clock on its highlightBlock(), the part of a keystroke that is its own.
class TimedHighlighter : public PythonHighlighter
{
public:
    using PythonHighlighter::PythonHighlighter;
    double spent_ms = 0;

protected:
    void highlightBlock(const QString &text) override
    {
        spent_ms += Bench::time_ms([&] { PythonHighlighter::highlightBlock(text); });
    }
};

// Records paints of the widget it watches.
class PaintWatcher : public QObject
{
public:
    int paints = 0;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

static void press(QWidget *widget, int key, const QString &text)
{
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &down);
    QApplication::sendEvent(widget, &up);
}

// Milliseconds from the key press until the editor has painted and has nothing left to do.
static double keystroke(QPlainTextEdit *editor, PaintWatcher *watcher, int key, const QString &text)
{
    return Bench::time_ms([&] {
        const int paintsBefore = watcher->paints;
        press(editor, key, text);
        QCoreApplication::processEvents();
        while (watcher->paints == paintsBefore)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents();
    });
}

static void measure(const char *name, const QString &line, bool highlighted, int keys)
{
    auto editor = std::make_unique<QPlainTextEdit>();
    editor->setPlainText(line);
    TimedHighlighter *highlighter = nullptr;
    if (highlighted) {
        highlighter = new TimedHighlighter(editor->document());
        highlighter->rehighlight();
    }
    new LongLineView(editor.get());
    const auto own_ms = [&] { return highlighter ? highlighter->spent_ms : 0.0; };
    editor->setStyleSheet(QLatin1String(EditorTab::style_sheet));
    editor->resize(850, 600);
    PaintWatcher watcher;
    editor->viewport()->installEventFilter(&watcher);
    const double open = Bench::time_ms([&] {
        editor->show();
        while (watcher.paints == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents();
    });

    QTextCursor cursor = editor->textCursor();
    // Into the middle of a word, so that the letter joins it.
    const int middle = int(line.indexOf(QLatin1String("compute"), line.size() / 2)) + 3;
    cursor.setPosition(middle);
    editor->setTextCursor(cursor);
    // The view follows the cursor to the middle of the line, where the highlighter then colours.
    const QDeadlineTimer settled(500);
    while (!settled.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    QList<double> letters;
    QList<double> letters_own; // of which in highlightBlock()
    for (int i = 0; i < keys; ++i) {
        for (const bool type : {true, false}) {
            const double before = own_ms();
            letters.append(type ? keystroke(editor.get(), &watcher, Qt::Key_X, QStringLiteral("x"))
                                : keystroke(editor.get(), &watcher, Qt::Key_Backspace, QString()));
            letters_own.append(own_ms() - before);
        }
    }
    QList<double> wide; // keys that recolour the rest of the line
    for (int i = 0; i < 2; ++i) {
        wide.append(keystroke(editor.get(), &watcher, Qt::Key_NumberSign, QStringLiteral("#")));
        wide.append(keystroke(editor.get(), &watcher, Qt::Key_Backspace, QString()));
        wide.append(keystroke(editor.get(), &watcher, Qt::Key_QuoteDbl, QStringLiteral("\"")));
        wide.append(keystroke(editor.get(), &watcher, Qt::Key_Backspace, QString()));
    }
    const QList<QTextLayout::FormatRange> formats =
        editor->document()->firstBlock().layout()->formats();
    std::printf("  %-18s open %7.0f ms; letter/Backspace median %6.1f ms, max %6.1f ms, of which "
                "highlightBlock median %5.1f ms; '#'/'\"'/Backspace median %6.1f ms, max %6.1f ms; "
                "%lld format ranges\n",
                name, open, Bench::median(letters),
                *std::max_element(letters.cbegin(), letters.cend()), Bench::median(letters_own),
                Bench::median(wide), *std::max_element(wide.cbegin(), wide.cend()),
                static_cast<long long>(formats.size()));
    std::fflush(stdout);
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    EditorTab::register_font_substitute();
    const int keys = Bench::int_option(argc, argv, "--keys", 5);
    const int kib = Bench::int_option(argc, argv, "--kib", 1024);
    const QString line = long_line(kib * 1024);
    std::printf("one line of %lld characters, %d letters typed and removed in its middle\n",
                static_cast<long long>(line.size()), keys);
    measure("no highlighter", line, false, keys);
    measure("PythonHighlighter", line, true, keys);
    return 0;
}
