#pragma once

#include <QKeySequence>
#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

// Holds back the user's input to this application's windows while it lives, and hands it on in
// the order it came once it is gone: key presses and releases, mouse buttons, drags of the mouse
// and its wheel, and the shortcuts those keys set off. Everything else goes on as usual: painting,
// resizing, timers, the window system's questions and a request to close the window. Drops are
// refused meanwhile. One key, `stop_key` (none by default), is not held: pressing it emits
// `stop_requested`.
//
// It is meant for the time a window waits for something to end while its event loop goes on: the
// window stays painted and answers the desktop, and what the user typed meanwhile is handled
// afterwards, as it would be by a window that did not look at its events at all.
class InputHold : public QObject
{
    Q_OBJECT

public:
    explicit InputHold(const QKeySequence &stop_key = QKeySequence(), QObject *parent = nullptr);
    ~InputHold() override;
    InputHold(const InputHold &) = delete;
    InputHold &operator=(const InputHold &) = delete;

signals:
    void stop_requested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void hold(QObject *receiver, const QEvent *event);

    struct Held
    {
        QPointer<QObject> receiver;
        std::unique_ptr<QEvent> event;
    };

    QKeySequence stop_key;
    std::vector<Held> held;
};
