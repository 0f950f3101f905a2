/*
 * Turns on glyph caching for the layouts of long lines and has the highlighter colour what is on
 * screen. Two paths run through it: each reported change of the document goes straight to the
 * caching, while repaints and horizontal scrolls only start a timer, whose timeout reads the
 * viewport and passes the visible lines, then the visible range of each very long one, to the
 * highlighter.
 */
#include "editor/longlineview.h"

#include "editor/editortab.h"
#include "editor/pythonhighlighter.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <algorithm>

LongLineView::LongLineView(QPlainTextEdit *editor) : QObject(editor), editor(editor)
{
    QTextDocument *document = editor->document();
    keep_glyphs(0, document->characterCount());
    connect(document, &QTextDocument::contentsChange, this,
            [this](int from, int, int added) { keep_glyphs(from, added); });
    show_timer.setSingleShot(true);
    show_timer.setInterval(0);
    connect(&show_timer, &QTimer::timeout, this, &LongLineView::show_visible);
    // A burst of signals before the timeout ends in one show_visible().
    const auto show_soon = [this] {
        if (!show_timer.isActive())
            show_timer.start();
    };
    connect(editor, &QPlainTextEdit::updateRequest, this, show_soon);
    connect(editor->horizontalScrollBar(), &QScrollBar::valueChanged, this, show_soon);
}

// A line that becomes short again keeps the setting, which costs it little.
void LongLineView::keep_glyphs(int from, int added)
{
    const QTextDocument *document = editor->document();
    // A position past the last block gives an invalid block, so the loop then runs to the
    // document's end.
    const QTextBlock last = document->findBlock(from + added);
    for (QTextBlock block = document->findBlock(from); block.isValid(); block = block.next()) {
        if (block.length() > long_line)
            block.layout()->setCacheEnabled(true);
        if (block == last)
            break;
    }
}

// Recolouring may itself cause a repaint and lead back here; that settles because show() returns
// early once the stretch covers the range or cannot be centred better.
void LongLineView::show_visible()
{
    PythonHighlighter *highlighter = EditorTab::highlighter(editor);
    if (!highlighter)
        return;
    const QRect area = editor->viewport()->rect();
    const QTextBlock first = editor->cursorForPosition(area.topLeft()).block();
    const QTextBlock last = editor->cursorForPosition(area.bottomRight()).block();
    highlighter->colour_in_view(first, last);
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
        const int length = block.length() - 1;
        if (length > PythonHighlighter::coloured_stretch) {
            // From the start of the block's first row on screen to the end of its last.
            QTextCursor end(block);
            end.movePosition(QTextCursor::EndOfBlock);
            // With a viewport 600 pixels high, a line reaching from y = -500 to y = 2000 gives top
            // 0 and bottom 599.
            const int top =
                std::clamp(editor->cursorRect(QTextCursor(block)).center().y(), 0, area.bottom());
            const int bottom = std::clamp(editor->cursorRect(end).center().y(), 0, area.bottom());
            const auto offset = [&](QPoint point) {
                return std::clamp(editor->cursorForPosition(point).position() - block.position(), 0,
                                  length);
            };
            highlighter->show(block, offset(QPoint(0, top)),
                              offset(QPoint(area.right(), bottom)) + 1);
        }
        if (block == last)
            break;
    }
}
