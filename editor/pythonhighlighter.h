#pragma once

#include "editor/linescanner.h"

#include <QList>
#include <QRegularExpression>
#include <QStringList>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTimer>

// Colours Python source line by line; nothing is carried from one line to the next.
//
// A line is coloured in three passes, each later format replacing earlier ones: the first '#'
// through the end of the line is a comment; every match of "[^"]*" and then of '[^']*' is a
// string, also inside the comment; then every match of every entry of `rules`, in order, except
// matches that start at or after the comment start or inside a string, and keywords matched by
// the variable rule. highlight_by_rule_table() runs these passes with the regular expressions;
// highlightBlock() gives every character the same final format from a LineScanner scan of the
// line. The runs of the last long line are kept, so that an edit of such a line that moves no quote
// and no comment is scanned again only from the word before the change to the word after it.
//
// A text layout splits its line at every change of format and shapes each piece on its own, on
// every change of the line. So a line longer than `coloured_stretch` characters keeps its formats
// only on a stretch of that many characters: the start of the line until show() asks for another
// part of it. Within the stretch, every character has the format described above.
//
// A large text that fills the document at once can be coloured gradually (hold_colouring(), then
// colour_held()): its first lines at once, the rest a slice at a time between turns of the event
// loop, lines that come into view first (colour_in_view()). The formats end up the same. Lines
// past `background_lines` are coloured only once they come into view.
class PythonHighlighter : public QSyntaxHighlighter
{
    Q_OBJECT

public:
    struct Rule
    {
        QRegularExpression pattern;
        QTextCharFormat format;
    };

    static constexpr qsizetype coloured_stretch = qsizetype(64) * 1024;
    // Lines a held colouring colours at once: more than a screen shows.
    static constexpr int first_lines = 300;
    // Lines colour_held() colours at most. A coloured line keeps its layout and formats, about half
    // a KiB: a file of a million lines coloured whole would keep another half a GiB.
    static constexpr int background_lines = 100000;

    explicit PythonHighlighter(QTextDocument *document);

    // Asks for characters [from, to) of `block` to be coloured. When they lie outside its coloured
    // stretch, the stretch is centred on them and the line coloured again, which the document
    // does not report as a change of its text.
    void show(QTextBlock block, qsizetype from, qsizetype to);

    // Until end_hold() or colour_held(), colours only the first `first_lines` lines of what the
    // document takes in; for a text about to fill the document.
    void hold_colouring();
    // Ends hold_colouring(). The lines it left, and lines appended after them without the
    // document's change signals (as a DocumentLoader appends), are coloured as they come into view
    // (colour_in_view()), and from colour_held() on also in the background.
    void end_hold();
    // Ends the hold, if any, and colours the lines left so far in slices of a few milliseconds
    // between turns of the event loop, up to line `background_lines`; lines after that are coloured
    // as they come into view. None of it is reported as a change of the text. Lines edited
    // meanwhile are coloured as always.
    void colour_held();
    // Colours the lines from `first` to `last` now, where they have been left uncoloured.
    void colour_in_view(const QTextBlock &first, const QTextBlock &last);
    // Whether colour_held() still has lines to colour.
    bool colouring_held() const { return background && !held.isNull(); }

    // The 33 Python keywords, in rule order.
    const QStringList keywords;
    // The 36 rules in the order they are applied: one per keyword, function call, number,
    // variable.
    const QList<Rule> rules;

protected:
    void highlightBlock(const QString &text) override;
    // The regular-expression passes run one after another; the reference for highlightBlock().
    void highlight_by_rule_table(const QString &text);

private:
    void colour_slice();
    bool coloured_ahead(const QTextBlock &block) const;
    bool rescan_edit(const QString &text);
    void clear_outside_stretch(qsizetype length);
    const QTextCharFormat &format_of(LineScanner::Colour colour) const;

    const QRegularExpression comment_pattern;
    const QRegularExpression double_quoted_pattern;
    const QRegularExpression single_quoted_pattern;
    const QTextCharFormat comment_format;
    const QTextCharFormat string_format;

    // The last line coloured from a scan, with what the scan found.
    struct Scanned
    {
        QString text;
        LineScanner::Marks marks;
        QList<LineScanner::Run> runs;
    } scanned;

    // The held colouring. Cursors keep their places through edits of the text.
    bool holding = false;
    bool background = false; // colour_held() colours in slices
    QTimer held_timer;
    QTextCursor held; // at the first line left uncoloured; null when there is none
    // The starts of the first and the last of the lines past `held` coloured as they came into
    // view.
    QTextCursor ahead_from;
    QTextCursor ahead_to;
};
