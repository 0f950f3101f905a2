#include "common/inputblock.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>

static bool is_modifier(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
        return true;
    default:
        return false;
    }
}

// Whether `object` is part of the modal window that is open now, if any: a question asked while
// the block lasts, whose input is the user's answer. Input that goes to a window is looked at
// there; shortcuts and input-method text, which go straight to their receivers, belong to the
// modal window while it has the focus.
static bool in_modal_window(QObject *object)
{
    const QWindow *modal = QGuiApplication::modalWindow();
    if (!modal)
        return false;
    if (object->isWindowType())
        return object == modal;
    return QGuiApplication::focusWindow() == modal;
}

InputBlock::InputBlock(const QKeySequence &stop_key, QObject *parent)
    : QObject(parent), stop_key(stop_key)
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->installEventFilter(this);
}

InputBlock::~InputBlock()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

// The window system hands input to a window, which passes it on to the widget concerned; dropping
// it at the window drops each piece once. Shortcuts and input-method text go straight to their
// receivers.
bool InputBlock::eventFilter(QObject *watched, QEvent *event)
{
    const bool to_window = watched->isWindowType();
    switch (event->type()) {
    case QEvent::KeyPress: {
        if (!to_window || in_modal_window(watched))
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        if (!stop_key.isEmpty() && QKeySequence(key->keyCombination()) == stop_key) {
            emit stop_requested();
            return true;
        }
        dropped_keys = dropped_keys || !is_modifier(key->key());
        return true;
    }
    case QEvent::Shortcut:
        if (in_modal_window(watched))
            return false;
        dropped_keys = true;
        return true;
    case QEvent::InputMethod:
        if (in_modal_window(watched))
            return false;
        dropped_keys =
            dropped_keys || !static_cast<QInputMethodEvent *>(event)->commitString().isEmpty();
        return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
        if (!to_window || in_modal_window(watched))
            return false;
        dropped_clicks = true;
        return true;
    case QEvent::KeyRelease:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
    case QEvent::Wheel:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
        return to_window && !in_modal_window(watched);
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        if (!to_window || in_modal_window(watched))
            return false;
        static_cast<QDropEvent *>(event)->setDropAction(Qt::IgnoreAction);
        event->ignore();
        dropped_drops = dropped_drops || event->type() == QEvent::Drop;
        return true;
    default:
        return false;
    }
}
