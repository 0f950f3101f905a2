#include "common/inputhold.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMouseEvent>

InputHold::InputHold(const QKeySequence &stop_key, QObject *parent)
    : QObject(parent), stop_key(stop_key)
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->installEventFilter(this);
}

InputHold::~InputHold()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeEventFilter(this);
    // Posted rather than sent: they are handled once whoever held them has finished, and a hold
    // that begins meanwhile holds them again, in the same order.
    for (Held &input : held) {
        if (input.receiver)
            QCoreApplication::postEvent(input.receiver, input.event.release());
    }
}

void InputHold::hold(QObject *receiver, const QEvent *event)
{
    held.push_back({receiver, std::unique_ptr<QEvent>(event->clone())});
}

// The window system hands input to a window, which passes it on to the widget concerned; holding
// it at the window holds each piece once. Shortcuts and input-method text go straight to their
// receivers.
bool InputHold::eventFilter(QObject *watched, QEvent *event)
{
    const bool to_window = watched->isWindowType();
    switch (event->type()) {
    case QEvent::KeyPress:
        if (to_window && !stop_key.isEmpty() &&
            QKeySequence(static_cast<QKeyEvent *>(event)->keyCombination()) == stop_key) {
            emit stop_requested();
            return true;
        }
        break;
    case QEvent::MouseMove:
        // Moves without a button only move the pointer; a later move says where it is.
        if (to_window && static_cast<QMouseEvent *>(event)->buttons() == Qt::NoButton)
            return true;
        break;
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
        break;
    case QEvent::Shortcut:
    case QEvent::InputMethod:
        hold(watched, event);
        return true;
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        if (!to_window)
            return false;
        static_cast<QDropEvent *>(event)->setDropAction(Qt::IgnoreAction);
        event->ignore();
        return true;
    default:
        return false;
    }
    if (!to_window)
        return false;
    hold(watched, event);
    return true;
}
