// Speed of PythonHighlighter, next to the regular-expression rule table it must equal and to the
// cheapest possible highlighter (one format per line), plus the time to open a file in an editor.
//
//   bench/make_corpus.sh /tmp/corpus.py
//   cmake --build build --target highlight_bench
//   QT_QPA_PLATFORM=offscreen build/bench/highlight_bench /tmp/corpus.py --repeat 10
//   QT_QPA_PLATFORM=offscreen build/bench/highlight_bench /tmp/corpus.py --dump > formats.txt
//
// --dump prints, for every line of FILE, the formats the highlighter set on it as runs
// "START,LENGTH,#rrggbb,B" (UTF-16 offsets, B is 1 for bold), or an empty line.

#include "editor/pythonhighlighter.h"
#include "editor/ruletablehighlighter.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <memory>

// The least work a highlighter can ask of the toolkit: one format over the whole line.
class OneFormatHighlighter : public QSyntaxHighlighter
{
public:
    explicit OneFormatHighlighter(QTextDocument *document) : QSyntaxHighlighter(document)
    {
        // Built once here, so that each line costs no more than the setFormat() call.
        format.setForeground(QColor(QLatin1String("#ffa657")));
    }

protected:
    // An empty line gives a length of 0 and so gets no format.
    void highlightBlock(const QString &text) override { setFormat(0, int(text.size()), format); }

private:
    QTextCharFormat format;
};

// Records the first paint of the widget it watches.
class PaintWatcher : public QObject
{
public:
    // Nothing sets this back to false, so each timed opening needs a watcher of its own.
    bool painted = false;

    // The filter runs before the widget handles the event, so the flag goes up just ahead of the
    // painting. Handing the event on to the base class, which does not consume it, lets the widget
    // still paint.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return QObject::eventFilter(watched, event);
    }
};

static const char editor_style[] = "QPlainTextEdit { background-color: #0d1117; color: #c9d1d9; "
                                   "font-family: Consolas; font-size: 14px; }";

// The file as UTF-8 text with CR LF and lone CR read as line breaks.
static QString read_source(const QString &path, bool *ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    // When the file did not open, this reads nothing and the text is empty; the caller has to look
    // at `ok` to tell that from an empty file.
    QString text = QString::fromUtf8(file.readAll());
    // The pairs go first: were lone CRs replaced before them, each CR LF would become two line
    // breaks and every later line number would shift.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

static double milliseconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// Takes the list by value, so sorting leaves the caller's times in the order they were measured.
// With an even count it averages the two middle values: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5. The
// list must not be empty.
static double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 ? values.at(middle) : (values.at(middle - 1) + values.at(middle)) / 2;
}

// Dereferences the iterator it finds, so the list must hold at least one value; main() sees to
// that by refusing a repeat count below 1.
static double minimum(const QList<double> &values)
{
    return *std::min_element(values.cbegin(), values.cend());
}

// Joins touching ranges of equal colour and weight into one run, so two highlighters that cut a
// line differently but colour it alike give the same string: ranges 0-3 and 3-5 in one format both
// come out as a single run "0,5,...". Only foreground colour and boldness count; other differences
// in format go unseen.
static QString format_runs(const QTextBlock &block)
{
    QStringList runs;
    // -1 means that no run is open yet: the first flush() then adds nothing, and a line without
    // formats gives an empty string.
    int start = -1;
    int length = 0;
    QString colour;
    bool bold = false;
    const auto flush = [&] {
        if (start >= 0)
            runs.append(
                QStringLiteral("%1,%2,%3,%4").arg(start).arg(length).arg(colour).arg(bold ? 1 : 0));
    };
    for (const QTextLayout::FormatRange &range : block.layout()->formats()) {
        if (range.length <= 0)
            continue;
        const QString rangeColour = range.format.foreground().color().name();
        const bool rangeBold = range.format.fontWeight() >= QFont::Bold;
        // A gap between two ranges ends the run even when both look the same, since the text
        // between them has no format.
        if (start >= 0 && start + length == range.start && rangeColour == colour &&
            rangeBold == bold) {
            length += range.length;
            continue;
        }
        flush();
        start = range.start;
        length = range.length;
        colour = rangeColour;
        bold = rangeBold;
    }
    // The loop writes a run only when the next one begins, so the last is still open here.
    flush();
    return runs.join(u' ');
}

static void dump(const QString &text)
{
    QTextDocument document;
    document.setPlainText(text);
    PythonHighlighter highlighter(&document);
    // A highlighter attached to a document puts off its first pass until the event loop runs,
    // which does not happen here; without this call the layouts would be read before they hold
    // formats.
    highlighter.rehighlight();
    QTextStream out(stdout);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        out << format_runs(block) << '\n';
}

static bool same_formats(const QTextDocument &a, const QTextDocument &b)
{
    // Goes on while either document has a line left, so a differing number of lines counts as a
    // difference too.
    for (QTextBlock x = a.begin(), y = b.begin(); x.isValid() || y.isValid();
         x = x.next(), y = y.next()) {
        if (!x.isValid() || !y.isValid() || format_runs(x) != format_runs(y))
            return false;
    }
    return true;
}

struct Contender
{
    explicit Contender(const char *name) : name(name) {}

    const char *name;
    QTextDocument document;
    // Declared after the document so that it is destroyed first: a highlighter built on a document
    // is also its child, and the document going first would delete it a second time.
    std::unique_ptr<QSyntaxHighlighter> highlighter;
    QList<double> times;
};

static void time_rehighlight(const QString &text, int repeat)
{
    Contender fast("PythonHighlighter");
    Contender table("rule table");
    Contender floor("one format per line");
    Contender *const contenders[] = {&fast, &table, &floor};
    // The text goes in before any highlighter is attached, so that setting it sets off no
    // highlighting.
    for (Contender *contender : contenders)
        contender->document.setPlainText(text);
    fast.highlighter = std::make_unique<PythonHighlighter>(&fast.document);
    table.highlighter = std::make_unique<RuleTableHighlighter>(&table.document);
    floor.highlighter = std::make_unique<OneFormatHighlighter>(&floor.document);

    // One untimed round compiles the regular expressions and warms the caches; then the
    // contenders take turns so that drift of the machine touches all of them alike.
    for (Contender *contender : contenders)
        contender->highlighter->rehighlight();
    for (int round = 0; round < repeat; ++round) {
        for (Contender *contender : contenders) {
            QElapsedTimer timer;
            timer.start();
            contender->highlighter->rehighlight();
            contender->times.append(milliseconds(timer));
        }
    }

    const int lines = fast.document.blockCount();
    std::printf("%d lines, %lld characters, full rehighlight() x %d\n", lines,
                static_cast<long long>(text.size()), repeat);
    // The rate divides lines by the median in seconds: 5,000 lines in 20 ms make 250,000 lines/s.
    for (const Contender *contender : contenders) {
        const double med = median(contender->times);
        std::printf("  %-22s median %8.2f ms  min %8.2f ms  %10.0f lines/s\n", contender->name, med,
                    minimum(contender->times), lines / (med / 1000.0));
    }
    // Above 1 means PythonHighlighter is the faster: 50 ms against 10 ms prints 5.00x. The next
    // ratio has PythonHighlighter on top instead, so there a value near 1 means it is close to the
    // floor.
    std::printf("  rule table / PythonHighlighter: %.2fx (median), %.2fx (min)\n",
                median(table.times) / median(fast.times),
                minimum(table.times) / minimum(fast.times));
    std::printf("  PythonHighlighter / one format per line: %.2fx (median), %.2fx (min)\n",
                median(fast.times) / median(floor.times),
                minimum(fast.times) / minimum(floor.times));
    std::printf("  formats equal to the rule table: %s\n",
                same_formats(fast.document, table.document) ? "yes" : "NO");
}

static void time_open_in_editor(const QString &text, int repeat)
{
    // Whether the colouring was done by the first paint is read from the last line holding a
    // "#": such a line always receives a format.
    const int probeLine = int(text.left(text.lastIndexOf(u'#')).count(u'\n'));
    // Without a "#", lastIndexOf() gives -1, left() then returns the whole text and the probe
    // falls on the last line, which may rightly have no format; this flag keeps it from being
    // counted.
    const bool haveProbe = text.contains(u'#');

    QList<double> times;
    int colouredAtFirstPaint = 0;
    for (int round = 0; round < repeat; ++round) {
        PaintWatcher watcher;
        QElapsedTimer timer;
        timer.start();
        auto editor = std::make_unique<QPlainTextEdit>();
        editor->setPlainText(text);
        // Not stored: the document owns it and deletes it along with the editor.
        new PythonHighlighter(editor->document());
        editor->setStyleSheet(QLatin1String(editor_style));
        editor->resize(850, 600);
        // The text is painted on the viewport, not on the editor widget itself, and the filter has
        // to be in place before show() to catch the first paint.
        editor->viewport()->installEventFilter(&watcher);
        editor->show();
        while (!watcher.painted && timer.elapsed() < 30000)
            QCoreApplication::processEvents();
        times.append(milliseconds(timer));
        // A round that ran out of time ends the measurement without printing any figures, so the
        // time just appended is never used.
        if (!watcher.painted) {
            std::printf("open in editor: no paint within 30 s\n");
            return;
        }
        const QTextBlock probe = editor->document()->findBlockByNumber(probeLine);
        colouredAtFirstPaint += haveProbe && !probe.layout()->formats().isEmpty();
        editor->viewport()->removeEventFilter(&watcher);
    }
    std::printf("open in editor (setPlainText, highlighter, style sheet, show, first paint) x %d\n",
                repeat);
    std::printf("  median %.2f ms  min %.2f ms  (coloured before first paint: %d of %d)\n",
                median(times), minimum(times), colouredAtFirstPaint, repeat);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times PythonHighlighter on a Python file."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("Python source file."));
    const QCommandLineOption repeatOption(QStringLiteral("repeat"),
                                          QStringLiteral("Timed runs of each measurement."),
                                          QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption dumpOption(QStringLiteral("dump"),
                                        QStringLiteral("Print the formats of every line instead."));
    parser.addOption(repeatOption);
    parser.addOption(dumpOption);
    parser.process(app);

    // showHelp() ends the program, so past this point there is exactly one positional argument for
    // constFirst().
    if (parser.positionalArguments().size() != 1)
        parser.showHelp(2);
    bool ok = false;
    const int repeat = parser.value(repeatOption).toInt(&ok);
    // Text that is no number fails through `ok`, zero and negatives through the range. At least
    // one round is needed for median() and minimum() to have values.
    if (!ok || repeat < 1) {
        std::fprintf(stderr, "--repeat needs a positive number\n");
        return 2;
    }
    const QString path = parser.positionalArguments().constFirst();
    const QString text = read_source(path, &ok);
    if (!ok) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return 1;
    }

    // Returns before any timing, so standard output holds nothing but the format lines and two
    // dumps can be compared directly.
    if (parser.isSet(dumpOption)) {
        dump(text);
        return 0;
    }
    time_rehighlight(text, repeat);
    time_open_in_editor(text, repeat);
    return 0;
}
