#include "diagnostics/linetracker.h"

#include <QTextBlock>
#include <QTextDocument>

LineTracker::LineTracker(QTextDocument *document, QString text, QObject *parent)
    : QObject(parent), document(document), text(std::move(text))
{
    connect(document, &QTextDocument::contentsChange, this,
            [this](int position, int removed, int added) {
                edits.append({position, removed, added});
            });
}

void LineTracker::compute_line_starts() const
{
    if (!line_starts.isEmpty())
        return;
    line_starts.append(0);
    for (qsizetype at = text.indexOf(QLatin1Char('\n')); at >= 0;
         at = text.indexOf(QLatin1Char('\n'), at + 1))
        line_starts.append(int(at + 1));
}

// Where a cursor at `position` stands after `edit`: before the edit it stays, after it it moves by
// what the edit added and removed, and inside what it removed it goes to the edit's end (after
// whatever was typed in place of the removed text, as the cursor of the one who typed it does).
static int moved(int position, int edit_position, int removed, int added)
{
    if (position < edit_position)
        return position;
    if (position >= edit_position + removed)
        return position + added - removed;
    return edit_position + added;
}

int LineTracker::block_of(int line) const
{
    compute_line_starts();
    if (!document || line < 0 || line >= line_starts.size())
        return -1;
    int start = line_starts.at(line);
    // The position of the line break that ends the line, or the end of the text.
    int end = line + 1 < line_starts.size() ? line_starts.at(line + 1) - 1 : int(text.size());
    for (const Edit &edit : edits) {
        const int removed_end = edit.position + edit.removed;
        const bool all_of_it = edit.position <= start && removed_end >= end;
        const bool a_line_break_too = edit.position < start || removed_end > end;
        if (edit.removed > 0 && all_of_it && a_line_break_too)
            return -1;
        start = moved(start, edit.position, edit.removed, edit.added);
        end = moved(end, edit.position, edit.removed, edit.added);
    }
    const QTextBlock block = document->findBlock(start);
    return block.isValid() ? block.blockNumber() : -1;
}
