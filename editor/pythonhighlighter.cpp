#include "editor/pythonhighlighter.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextBlockUserData>

#include <algorithm>
#include <utility>

// Rule indices after the keyword rules.
static constexpr qsizetype call_rule = 33;
static constexpr qsizetype number_rule = 34;
static constexpr qsizetype variable_rule = 35;

// How long the held colouring works at a time before the event loop turns again.
static constexpr qint64 slice_ms = 8;

// Lines at least this long are rescanned only around an edit.
static constexpr qsizetype long_line = 1000;

static const char keyword_colour[] = "#ff7b72";
static const char call_colour[] = "#d2a8ff";
static const char number_colour[] = "#79c0ff";
static const char variable_colour[] = "#ffa657";
static const char comment_colour[] = "#8b949e";
static const char string_colour[] = "#a5d6ff";

// Where the coloured stretch of a long line starts; a line without it is coloured from its start.
class ColouredStretch : public QTextBlockUserData
{
public:
    qsizetype start = 0;
};

// Where the coloured stretch of `block`, `length` characters long, starts: 0 for a line that is
// coloured whole.
static qsizetype stretch_start(const QTextBlock &block, qsizetype length)
{
    if (length <= PythonHighlighter::coloured_stretch)
        return 0;
    const auto *stretch = dynamic_cast<const ColouredStretch *>(block.userData());
    return qBound(qsizetype(0), stretch ? stretch->start : 0,
                  length - PythonHighlighter::coloured_stretch);
}

static QTextCharFormat make_format(const char *colour, bool bold = false)
{
    QTextCharFormat format;
    format.setForeground(QColor(QLatin1String(colour)));
    if (bold)
        format.setFontWeight(QFont::Bold);
    return format;
}

static QList<PythonHighlighter::Rule> make_rules(const QStringList &keywords)
{
    QList<PythonHighlighter::Rule> rules;
    rules.reserve(keywords.size() + 3);
    const QTextCharFormat keywordFormat = make_format(keyword_colour, true);
    for (const QString &word : keywords)
        rules.append({QRegularExpression(QStringLiteral("\\b") + word + QStringLiteral("\\b")),
                      keywordFormat});
    rules.append(
        {QRegularExpression(QStringLiteral("\\b[A-Za-z0-9_]+(?=\\()")), make_format(call_colour)});
    rules.append({QRegularExpression(QStringLiteral("\\b[0-9]+\\b")), make_format(number_colour)});
    rules.append({QRegularExpression(QStringLiteral("\\b[a-z_][a-zA-Z0-9_]*\\b(?!\\()")),
                  make_format(variable_colour)});
    return rules;
}

PythonHighlighter::PythonHighlighter(QTextDocument *document)
    : QSyntaxHighlighter(document), keywords(LineScanner::keywords()), rules(make_rules(keywords)),
      comment_pattern(QStringLiteral("#.*")), double_quoted_pattern(QStringLiteral("\"[^\"]*\"")),
      single_quoted_pattern(QStringLiteral("'[^']*'")), comment_format(make_format(comment_colour)),
      string_format(make_format(string_colour))
{
    held_timer.setSingleShot(true);
    held_timer.setInterval(0);
    connect(&held_timer, &QTimer::timeout, this, &PythonHighlighter::colour_slice);
}

void PythonHighlighter::hold_colouring()
{
    holding = true;
}

void PythonHighlighter::end_hold()
{
    if (!holding)
        return;
    holding = false;
    const QTextBlock next = document()->findBlockByNumber(first_lines);
    held = QTextCursor(next.isValid() ? next : document()->lastBlock());
    // What is appended at the end comes after it, uncoloured.
    held.setKeepPositionOnInsert(true);
    ahead_from = ahead_to = QTextCursor();
}

void PythonHighlighter::colour_held()
{
    end_hold();
    if (held.isNull())
        return;
    background = true;
    colour_slice();
}

bool PythonHighlighter::coloured_ahead(const QTextBlock &block) const
{
    return !ahead_from.isNull() && block.position() >= ahead_from.position() &&
           block.position() <= ahead_to.position();
}

void PythonHighlighter::colour_slice()
{
    if (held.isNull() || !background)
        return;
    // Colouring goes through an edit block, which the document would announce as an edit of its
    // text: the editor would take it for a keystroke.
    const QSignalBlocker quiet(document());
    QElapsedTimer clock;
    clock.start();
    QTextBlock block = held.block();
    int number = block.blockNumber();
    for (int count = 0; block.isValid() && number < background_lines;
         block = block.next(), ++count, ++number) {
        if (count % 64 == 0 && clock.elapsed() >= slice_ms)
            break;
        if (!coloured_ahead(block))
            rehighlightBlock(block);
    }
    if (!block.isValid()) {
        held = ahead_from = ahead_to = QTextCursor();
        background = false;
        return;
    }
    held.setPosition(block.position());
    if (number >= background_lines)
        background = false; // the rest is coloured as it comes into view
    else
        held_timer.start();
}

void PythonHighlighter::colour_in_view(const QTextBlock &first, const QTextBlock &last)
{
    if (holding || held.isNull() || !first.isValid() || !last.isValid() ||
        last.position() < held.block().position())
        return;
    const QTextBlock from = first.position() >= held.block().position() ? first : held.block();
    if (coloured_ahead(from) && coloured_ahead(last))
        return;
    const QSignalBlocker quiet(document());
    for (QTextBlock block = from; block.isValid(); block = block.next()) {
        if (!coloured_ahead(block))
            rehighlightBlock(block);
        if (block == last)
            break;
    }
    // Lines coloured ahead before are coloured again when the held colouring gets there.
    ahead_from = QTextCursor(from);
    ahead_to = QTextCursor(last);
    // Lines appended after the last are not among them.
    ahead_to.setKeepPositionOnInsert(true);
}

void PythonHighlighter::highlightBlock(const QString &text)
{
    if (holding && currentBlock().blockNumber() >= first_lines)
        return;
    if (!rescan_edit(text)) {
        const std::optional<LineScanner::Marks> marks = LineScanner::scan(text, comment_pattern);
        if (!marks) {
            scanned = {};
            highlight_by_rule_table(text);
            clear_outside_stretch(text.size());
            return;
        }
        scanned.text = text;
        scanned.marks = *marks;
        scanned.runs.clear();
        LineScanner::colour(text, *marks, 0, text.size(), &scanned.runs);
    }
    // The formats start out empty: only the runs on the coloured stretch are painted.
    const qsizetype begin = stretch_start(currentBlock(), text.size());
    const qsizetype end = begin + std::min(text.size(), coloured_stretch);
    for (const LineScanner::Run &run : std::as_const(scanned.runs)) {
        const qsizetype from = std::max(run.start, begin);
        const qsizetype to = std::min(run.end, end);
        if (from < to)
            setFormat(int(from), int(to - from), format_of(run.colour));
    }
}

// Takes the formats off a long line outside its coloured stretch.
void PythonHighlighter::clear_outside_stretch(qsizetype length)
{
    if (length <= coloured_stretch)
        return;
    const qsizetype start = stretch_start(currentBlock(), length);
    const QTextCharFormat none;
    setFormat(0, int(start), none);
    const qsizetype end = start + coloured_stretch;
    setFormat(int(end), int(length - end), none);
}

void PythonHighlighter::show(QTextBlock block, qsizetype from, qsizetype to)
{
    const qsizetype length = block.length() - 1;
    if (length <= coloured_stretch)
        return;
    const qsizetype start = stretch_start(block, length);
    if (from >= start && to <= start + coloured_stretch)
        return;
    const qsizetype centred =
        qBound(qsizetype(0), (from + to - coloured_stretch) / 2, length - coloured_stretch);
    if (centred == start)
        return; // more is asked for than a stretch holds
    auto *stretch = dynamic_cast<ColouredStretch *>(block.userData());
    if (!stretch) {
        stretch = new ColouredStretch;
        block.setUserData(stretch);
    }
    stretch->start = centred;
    // Colouring goes through an edit block, which the document would announce as an edit of its
    // text: the editor would take it for a keystroke.
    const QSignalBlocker quiet(document());
    rehighlightBlock(block);
}

// Recolours `text` from the runs of the last line scanned when it is that line, long, with one
// stretch of it replaced by characters that leave the marks in place. Only the words around the
// stretch are scanned again: the colour of a word depends on the word, the character after it,
// and the strings and comment around it; outside strings and the comment, nothing else.
bool PythonHighlighter::rescan_edit(const QString &text)
{
    const QString &old = scanned.text;
    if (text.size() < long_line || old.size() < long_line)
        return false;
    const qsizetype shorter = qMin(old.size(), text.size());
    const qsizetype prefix =
        std::mismatch(old.cbegin(), old.cbegin() + shorter, text.cbegin()).first - old.cbegin();
    qsizetype suffix = 0;
    while (suffix < shorter - prefix &&
           old.at(old.size() - 1 - suffix) == text.at(text.size() - 1 - suffix))
        ++suffix;
    const qsizetype oldEnd = old.size() - suffix;
    const qsizetype newEnd = text.size() - suffix;
    if (!LineScanner::keeps_marks(QStringView(old).sliced(prefix, oldEnd - prefix)) ||
        !LineScanner::keeps_marks(QStringView(text).sliced(prefix, newEnd - prefix)))
        return false;
    // Nor may the edit part a surrogate pair.
    if ((prefix > 0 && text.at(prefix - 1).isHighSurrogate()) ||
        (newEnd < text.size() && text.at(newEnd).isLowSurrogate()))
        return false;

    qsizetype from = prefix;
    while (from > 0 && LineScanner::is_word_char(text.at(from - 1)))
        --from;
    qsizetype to = newEnd;
    while (to < text.size() && LineScanner::is_word_char(text.at(to)))
        ++to;
    const qsizetype delta = text.size() - old.size();
    const qsizetype oldTo = to - delta;
    const LineScanner::Marks marks = scanned.marks.shifted(prefix, delta);

    // The old runs before `from`, the stretch scanned again, the old runs after it.
    QList<LineScanner::Run> runs;
    runs.reserve(scanned.runs.size() + 8);
    for (const LineScanner::Run &run : std::as_const(scanned.runs)) {
        if (run.start < from)
            runs.append({run.start, qMin(run.end, from), run.colour});
    }
    LineScanner::colour(text, marks, from, to, &runs);
    for (const LineScanner::Run &run : std::as_const(scanned.runs)) {
        if (run.end <= oldTo)
            continue;
        const qsizetype start = qMax(run.start, oldTo) + delta;
        if (!runs.isEmpty() && runs.last().end == start && runs.last().colour == run.colour)
            runs.last().end = run.end + delta;
        else
            runs.append({start, run.end + delta, run.colour});
    }

    scanned.text = text;
    scanned.marks = marks;
    scanned.runs = std::move(runs);
    return true;
}

const QTextCharFormat &PythonHighlighter::format_of(LineScanner::Colour colour) const
{
    switch (colour) {
    case LineScanner::Colour::Keyword:
        return rules.at(0).format; // every keyword rule has this format
    case LineScanner::Colour::Call:
        return rules.at(call_rule).format;
    case LineScanner::Colour::Number:
        return rules.at(number_rule).format;
    case LineScanner::Colour::Variable:
        return rules.at(variable_rule).format;
    case LineScanner::Colour::Comment:
        return comment_format;
    case LineScanner::Colour::String:
        break;
    }
    return string_format;
}

void PythonHighlighter::highlight_by_rule_table(const QString &text)
{
    // Comment: the first "#" through the end of the line.
    qsizetype commentStart = -1;
    const QRegularExpressionMatch comment = comment_pattern.match(text);
    if (comment.hasMatch()) {
        commentStart = comment.capturedStart();
        setFormat(int(commentStart), int(comment.capturedLength()), comment_format);
    }

    // Strings: double-quoted, then single-quoted; matches of the two may overlap.
    QList<std::pair<qsizetype, qsizetype>> stringRanges;
    for (const QRegularExpression *pattern : {&double_quoted_pattern, &single_quoted_pattern}) {
        for (const QRegularExpressionMatch &match : pattern->globalMatch(text)) {
            stringRanges.append({match.capturedStart(), match.capturedEnd()});
            setFormat(int(match.capturedStart()), int(match.capturedLength()), string_format);
        }
    }

    // Rules, in order, kept out of the comment and out of strings (only a match's start counts);
    // the variable rule leaves keywords alone.
    for (qsizetype r = 0; r < rules.size(); ++r) {
        const Rule &rule = rules.at(r);
        for (const QRegularExpressionMatch &match : rule.pattern.globalMatch(text)) {
            const qsizetype start = match.capturedStart();
            if (commentStart >= 0 && start >= commentStart)
                continue;
            const bool inString =
                std::any_of(stringRanges.cbegin(), stringRanges.cend(), [start](const auto &range) {
                    return range.first <= start && start < range.second;
                });
            if (inString)
                continue;
            if (r == variable_rule && keywords.contains(match.capturedView()))
                continue;
            setFormat(int(start), int(match.capturedLength()), rule.format);
        }
    }
}
