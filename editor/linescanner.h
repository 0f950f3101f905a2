#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

// Finds in one scan of a line what PythonHighlighter's regular-expression passes make of it,
// without running them.
//
// scan() reads where the line's quotes and comment are (its Marks); colour() then walks a stretch
// of the line once and yields the runs of characters that end with one colour: strings (a quote
// opens one only if a later quote of the same kind closes it), the comment, and for every maximal
// run of ASCII word characters outside both the format of the last rule whose match it is. Word
// characters are [A-Za-z0-9_], as "\b" sees them without Unicode properties. A line holding a lone
// surrogate has no Marks: the regular expressions match nothing on invalid UTF-16, so such a line
// is left to them.
namespace LineScanner {

enum class Colour : quint8 { Keyword, Call, Number, Variable, Comment, String };

// Characters [start, end) of a line share one colour; characters in no run keep no format.
struct Run
{
    qsizetype start;
    qsizetype end;
    Colour colour;
};

// Where the quotes and the comment of a line are; a position is the line's length where there is
// none.
struct Marks
{
    qsizetype last_double = -1; // the last '"', which opens no string
    qsizetype last_single = -1; // the last '\''
    qsizetype comment_start = 0;
    qsizetype comment_end = 0;

    // The marks after `delta` characters were inserted (or removed, if negative) at `position`,
    // none of them a quote, '#' or line terminator.
    Marks shifted(qsizetype position, qsizetype delta) const;
};

// The 33 keywords, in rule order.
QStringList keywords();

// The marks of `text`, or none if it holds a lone surrogate. `comment_pattern` is "#.*", which
// decides where a comment holding a possible line terminator ends.
std::optional<Marks> scan(const QString &text, const QRegularExpression &comment_pattern);

// Appends the runs of characters [from, to) of `text` to `runs`, merging with the last one where
// the colour goes on. `from` and `to` must not cut a run of word characters.
void colour(const QString &text, const Marks &marks, qsizetype from, qsizetype to,
            QList<Run> *runs);

// Whether an edit that puts or takes `changed` leaves every mark where it was, shifted: it holds no
// quote, no '#', no possible line terminator and no surrogate.
bool keeps_marks(QStringView changed);

// Whether `c` is a word character for "\b".
bool is_word_char(QChar c);

} // namespace LineScanner
