// A generic input plugin for tests that drive the real IDE program: started with
// "-plugin typecommand:COMMAND", the IDE types COMMAND into its terminal and presses Return, as a
// user would, once its window is up; with "-plugin closewhen:FILE", it closes its windows, as a
// user would, once FILE exists.
#include <QApplication>
#include <QFile>
#include <QGenericPlugin>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>

class TypeCommandPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "typecommand.json")

public:
    QObject *create(const QString &key, const QString &command) override
    {
        if (key == QLatin1String("closewhen"))
            return close_when(command);
        if (key != QLatin1String("typecommand"))
            return nullptr;
        auto *typist = new QObject; // owned by the application's list of plugin objects
        auto *poll = new QTimer(typist);
        poll->setInterval(100);
        connect(poll, &QTimer::timeout, typist, [poll, command] {
            QWidget *terminal = nullptr;
            const auto windows = QApplication::topLevelWidgets();
            for (QWidget *window : windows) {
                if (window->isVisible() && !terminal)
                    terminal = window->findChild<QWidget *>(QStringLiteral("terminal"));
            }
            if (!terminal)
                return;
            poll->stop();
            for (const QChar character : command) {
                QCoreApplication::postEvent(
                    terminal, new QKeyEvent(QEvent::KeyPress, 0, Qt::NoModifier, character));
            }
            QCoreApplication::postEvent(terminal,
                                        new QKeyEvent(QEvent::KeyPress, Qt::Key_Return,
                                                      Qt::NoModifier, QStringLiteral("\r")));
        });
        poll->start();
        return typist;
    }

private:
    static QObject *close_when(const QString &path)
    {
        // Owned by the application's list of plugin objects, which deletes it at the end.
        auto *poll = new QTimer;
        poll->setInterval(100);
        connect(poll, &QTimer::timeout, poll, [poll, path] {
            if (!QFile::exists(path))
                return;
            poll->stop();
            QApplication::closeAllWindows();
        });
        poll->start();
        return poll;
    }
};

#include "typecommand.moc"
