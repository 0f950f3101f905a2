#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class QPlainTextEdit;

// Fills an editor's document with a text that arrives in parts, a few milliseconds at a time
// between turns of the event loop, so that the window paints and takes keys while a large file
// comes in. It lives as the editor's child until the whole text is in, and goes with the editor.
//
// The tab behaves as if the text had come at once: the text is appended at the end of the document
// in whole lines (a line longer than a part waits until its end is there), the user's cursor and
// selection stay where the user put them, and what the user types meanwhile stays where it was
// typed. Nothing of the loading is on the document's undo history, which keeps the user's edits,
// and none of it is reported through the document's or the editor's change signals: no
// textChanged, no contentsChange (the highlighter colours nothing of it by itself), so nothing
// that waits for an edit of the text takes it for one. `appended` tells what came in instead.
// The first part comes in once the editor has been painted (or after a moment, when it is not
// shown), so that what the editor holds already is on screen first.
class DocumentLoader : public QObject
{
    Q_OBJECT

public:
    // Gives the next part of the text; nothing once there is no more.
    using Source = std::function<std::optional<QString>()>;
    // How long a turn of loading may hold the window.
    static constexpr int slice_ms = 20;
    // How long the first part waits for the editor's first paint.
    static constexpr int first_paint_wait_ms = 50;
    // The most lines appended at once.
    static constexpr qsizetype lines_at_once = 2000;

    // Appends what `source` gives, after `start`, from the next turn of the event loop on.
    DocumentLoader(QPlainTextEdit *editor, Source source, QString start = QString());

    // The loader still filling `editor`'s document, if any.
    static DocumentLoader *of(const QPlainTextEdit *editor);
    // The length of the start of `text` that holds its first `lines` whole lines, or as many as
    // it holds, up to and with the line break of the last.
    static qsizetype whole_lines(QStringView text, qsizetype lines);

    // Whether the text was changed otherwise than by the loading (by the user) since it began.
    bool edited() const { return changed; }

signals:
    // Characters [from, from + added) of the document came in.
    void appended(int from, int added);
    // The whole text is in; the loader goes once the event loop turns.
    void finished();

private:
    void load_slice();
    void append(const QString &lines);
    void show_appended(int first_block);
    void finish();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

    QPlainTextEdit *editor;
    QWidget *viewport; // the editor's, until its first paint
    Source source;
    QString pending; // text from the source yet to be appended, from `taken` on
    qsizetype taken = 0;
    QTimer slice_timer;
    bool changed = false;
    bool done = false;
};
