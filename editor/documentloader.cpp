#include "editor/documentloader.h"

#include <QAbstractTextDocumentLayout>
#include <QAbstractUndoItem>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <utility>

// An edit the document's undo history does not record. A document records every edit while undo is
// enabled, and switching undo off empties the history, the user's edits with it. An undo item is
// undone with recording switched off: made the last item and undone at once, it does the edit and
// then leaves the history as it was (it is dropped from the redo side, which a new item has just
// emptied anyway).
class UnrecordedEdit : public QAbstractUndoItem
{
public:
    explicit UnrecordedEdit(std::function<void()> edit) : edit(std::move(edit)) {}
    void undo() override
    {
        if (edit)
            std::exchange(edit, nullptr)();
    }
    void redo() override {}

private:
    std::function<void()> edit;
};

static void edit_unrecorded(QTextDocument *document, const std::function<void()> &edit)
{
    if (!document->isUndoRedoEnabled()) {
        edit();
        return;
    }
    document->appendUndoItem(new UnrecordedEdit(edit)); // the document owns it
    document->undo();
    document->clearUndoRedoStacks(QTextDocument::RedoStack);
}

DocumentLoader::DocumentLoader(QPlainTextEdit *editor, Source source, QString start)
    : QObject(editor), editor(editor), viewport(editor->viewport()), source(std::move(source)),
      pending(std::move(start))
{
    // The loading's own edits are made with the document's signals blocked: whatever it reports is
    // someone else's.
    connect(editor->document(), &QTextDocument::contentsChanged, this, [this] { changed = true; });
    slice_timer.setSingleShot(true);
    connect(&slice_timer, &QTimer::timeout, this, &DocumentLoader::load_slice);
    // Until the editor's first paint, or a moment, whichever comes first.
    viewport->installEventFilter(this);
    slice_timer.start(first_paint_wait_ms);
}

// The viewport's events include those of the editor's destruction, when the editor is no longer
// one to ask anything.
bool DocumentLoader::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint && watched == viewport) {
        viewport->removeEventFilter(this);
        slice_timer.start(0); // after the paint
    }
    return false;
}

DocumentLoader *DocumentLoader::of(const QPlainTextEdit *editor)
{
    auto *loader = editor->findChild<DocumentLoader *>(QString(), Qt::FindDirectChildrenOnly);
    return loader && !loader->done ? loader : nullptr;
}

qsizetype DocumentLoader::whole_lines(QStringView text, qsizetype lines)
{
    qsizetype end = 0;
    for (qsizetype count = 0; count < lines; ++count) {
        const qsizetype next = text.indexOf(QLatin1Char('\n'), end);
        if (next < 0)
            break;
        end = next + 1;
    }
    return end;
}

void DocumentLoader::load_slice()
{
    viewport->removeEventFilter(this);
    QElapsedTimer clock;
    clock.start();
    const int first_block = editor->document()->blockCount() - 1;
    while (clock.elapsed() < slice_ms) {
        // A few thousand lines at a time, however short they are: the document's time goes by
        // the line.
        const qsizetype end = whole_lines(QStringView(pending).sliced(taken), lines_at_once);
        if (end > 0) {
            append(pending.sliced(taken, end));
            taken += end;
            continue;
        }
        // No line ends in what is left: more of it, until a line ends (a long line's parts are
        // not looked through again and again).
        pending.remove(0, std::exchange(taken, 0));
        std::optional<QString> part;
        do {
            part = source();
            if (part)
                pending += *part;
        } while (part && !part->contains(QLatin1Char('\n')) && clock.elapsed() < slice_ms);
        if (!part) {
            append(std::exchange(pending, QString()));
            show_appended(first_block);
            finish();
            return;
        }
    }
    show_appended(first_block);
    slice_timer.start(0);
}

// Appends `lines` at the end of the document, leaving the user's cursor, selection and view where
// they were (a cursor at the end would otherwise be pushed along).
void DocumentLoader::append(const QString &lines)
{
    if (lines.isEmpty())
        return;
    QTextDocument *document = editor->document();
    const QTextCursor before = editor->textCursor();
    const int anchor = before.anchor();
    const int position = before.position();
    const int vertical = editor->verticalScrollBar()->value();
    const int horizontal = editor->horizontalScrollBar()->value();
    const int from = document->characterCount() - 1;
    {
        // Nor does the editor hear of it from the layout yet: it would lay out the last screen of
        // the text again after each part to size its scroll bar (see show_appended()).
        const QSignalBlocker quiet(document);
        const QSignalBlocker quiet_layout(document->documentLayout());
        edit_unrecorded(document, [document, &lines, from] {
            // Not movePosition(End), which lays out the cursor's line first.
            QTextCursor end(document);
            end.setPosition(from);
            end.insertText(lines);
        });
    }
    const QTextCursor after = editor->textCursor();
    if (after.anchor() != anchor || after.position() != position) {
        QTextCursor kept(document);
        kept.setPosition(anchor);
        kept.setPosition(position, QTextCursor::KeepAnchor);
        editor->setTextCursor(kept);
        editor->verticalScrollBar()->setValue(vertical);
        editor->horizontalScrollBar()->setValue(horizontal);
    }
    emit appended(from, document->characterCount() - 1 - from);
}

// Tells the editor once a turn what the layout would have told it after each part: the document's
// new size, for the scroll bar, and the text to paint again, when the lines from `first_block` on
// may be on screen.
void DocumentLoader::show_appended(int first_block)
{
    QAbstractTextDocumentLayout *layout = editor->document()->documentLayout();
    emit layout->documentSizeChanged(layout->documentSize());
    const int lines_shown =
        editor->viewport()->height() / std::max(1, editor->fontMetrics().lineSpacing()) + 1;
    if (first_block <= editor->cursorForPosition(QPoint(0, 0)).blockNumber() + lines_shown)
        emit layout->update();
}

void DocumentLoader::finish()
{
    done = true;
    source = nullptr; // lets go of what the source holds (an open file)
    emit finished();
    deleteLater();
}
