#pragma once

#include <QObject>

class QSocketNotifier;

// Turns the signals that ask a program to end (SIGTERM, SIGINT, SIGHUP) into an orderly end: the
// event loop is left as if the window had closed, so that what the program does at its end (such
// as ending what its scripts started) is done. `end_as_signalled` then ends the process by that
// signal, as it would have ended without this, so that whoever sent it sees it. Does nothing on
// Windows, where these signals are not how a program is asked to end.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

    // If a signal ended the event loop, ends the process by it; otherwise returns.
    void end_as_signalled();

private:
    void take_signal();

    QSocketNotifier *notifier = nullptr;
    int received = 0;
};
