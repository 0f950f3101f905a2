#pragma once

#include <QObject>
#include <QTimer>

class QPlainTextEdit;

// Keeps an editor quick on very long lines; it lives as the editor's child.
//
// The layout of a line of more than `long_line` characters keeps its shaped glyphs between uses,
// so that a paint, a cursor move or a click does not shape the whole line again (a change of the
// line still lays it out afresh). And whenever the view may have moved, the editor's
// PythonHighlighter, if it has one, is asked to colour the part of each long line on screen, and
// the lines on screen that a gradual colouring has not reached yet.
class LongLineView : public QObject
{
    Q_OBJECT

public:
    // Shorter lines are shaped again as fast as their kept glyphs would be used: a keystroke on a
    // line of 60 KiB takes the same time either way.
    static constexpr int long_line = 64 * 1024;

    explicit LongLineView(QPlainTextEdit *editor);

    // Lets the layouts of the long lines among characters [from, from + added) of the document keep
    // their glyphs. Done for every change the document reports; text that comes in without a
    // report (as a DocumentLoader appends it) is to be told here.
    void keep_glyphs(int from, int added);

private:
    void show_visible();

    QPlainTextEdit *editor;
    // Looks at the view once the present event is handled: nothing may be coloured while a paint
    // or a scroll runs.
    QTimer show_timer;
};
