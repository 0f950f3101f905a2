#pragma once

#include <QKeySequence>
#include <QObject>

// Keeps the user's input away from this application's windows while it lives, and drops it: key
// presses and releases, mouse buttons, drags of the mouse and its wheel, drops, and the shortcuts
// those keys set off. None of it is handed on later. Everything else goes on as usual: painting,
// resizing, timers, the window system's questions and a request to close the window; so does all
// input to a modal window (a question the window asks meanwhile). One key, `stop_key` (none by
// default), is not dropped: pressing it emits `stop_requested`.
//
// It is meant for the time a window waits for something to end while its event loop goes on: the
// window stays painted and answers the desktop, and nothing the user does meanwhile lands
// anywhere once the wait is over. `typed`, `clicked` and `received_drop` tell what of the user's
// was dropped, so that the user can be told.
class InputBlock : public QObject
{
    Q_OBJECT

public:
    explicit InputBlock(const QKeySequence &stop_key = QKeySequence(), QObject *parent = nullptr);
    ~InputBlock() override;
    InputBlock(const InputBlock &) = delete;
    InputBlock &operator=(const InputBlock &) = delete;

    // Whether a key (other than a modifier alone or the stop key) or input-method text was
    // dropped.
    bool typed() const { return dropped_keys; }
    // Whether a press of a mouse button (a touch, a pen) was dropped.
    bool clicked() const { return dropped_clicks; }
    // Whether something dragged onto a window was dropped there, and refused.
    bool received_drop() const { return dropped_drops; }

signals:
    void stop_requested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QKeySequence stop_key;
    bool dropped_keys = false;
    bool dropped_clicks = false;
    bool dropped_drops = false;
};
