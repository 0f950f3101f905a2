/*
 * Settles what needs no window, then builds the application, the signal handling and the window,
 * in that order, and runs the event loop.
 */
#include "app/commandline.h"
#include "app/ide.h"
#include "app/terminationsignals.h"
#include "common/scriptprocesses.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    CommandLine command_line;
    if (const std::optional<int> status = command_line.answer_without_window(argc, argv))
        return *status;

    QApplication app(argc, argv);
    TerminationSignals termination;
    const std::optional<QStringList> files = command_line.files(QApplication::arguments());
    if (!files)
        return 2;
    IDE window;
    window.show();
    for (const QString &file : *files)
        window.open_path(file);
    const int status = QApplication::exec();
    // Whatever the scripts started ends with the IDE: the window closed, or a signal asked.
    ScriptProcesses::end_all();
    // After a signal this does not return: the destructors of the objects above are not run, and
    // status (143 for SIGTERM, 128 + 15) is dropped.
    termination.end_as_signalled();
    return status;
}
