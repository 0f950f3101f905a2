#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QTextDocument;

// Follows the lines of a text taken from a document through the edits the document reports since
// (its contentsChange), so that a report on that text can be shown on the document as it is now.
//
// A line moves as a text cursor at its start moves: text typed into it or above it, lines added
// or removed above it carry it along, and a line joined to the one before it goes with that one.
// A line is gone when one edit removed all of its characters together with a line break beside
// them (it was deleted, or cut out of a larger selection). Edits the document reports as one (an
// edit block, an undo of one) count as one replacement of everything between them, so that lines
// inside such a span are gone too.
class LineTracker : public QObject
{
    Q_OBJECT

public:
    // `text` is the document's text at this moment, lines separated by "\n" (EditorTab::text).
    LineTracker(QTextDocument *document, QString text, QObject *parent = nullptr);

    // The number of the document's block that holds line `line` (zero-based) of the text now, or
    // -1 when the line is gone, the text has no such line or the document has gone.
    int block_of(int line) const;

private:
    struct Edit
    {
        int position;
        int removed;
        int added;
    };
    void compute_line_starts() const;

    QPointer<QTextDocument> document;
    QString text;
    QList<Edit> edits;
    mutable QList<int> line_starts; // computed when first asked for
};
