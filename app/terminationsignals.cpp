/*
 * Carries a signal from its handler to the event loop: the handler writes a byte, the notifier
 * calls take_signal, and that leaves the loop. The socket pair is static because a handler is
 * given no object, so only one instance may exist at a time. The number kept in received lets
 * end_as_signalled raise the same signal later.
 */
#include "app/terminationsignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

#ifdef Q_OS_UNIX
static const int handled[] = {SIGTERM, SIGINT, SIGHUP};

// The handler only writes the signal's number into a socket the event loop watches.
static int signal_socket[2] = {-1, -1};

static void on_signal(int number)
{
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(signal_socket[0], &byte, 1);
}
#endif

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
#ifdef Q_OS_UNIX
    // Without the pair no handler is installed: the signals keep their default action and notifier
    // stays null, which the destructor checks.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_socket) != 0)
        return;
    notifier = new QSocketNotifier(signal_socket[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::take_signal);
    for (const int number : handled) {
        struct sigaction action = {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
    }
#endif
}

TerminationSignals::~TerminationSignals()
{
#ifdef Q_OS_UNIX
    if (!notifier)
        return;
    // The handlers go before the sockets close, or a late signal would write to a closed
    // descriptor.
    for (const int number : handled)
        ::signal(number, SIG_DFL);
    delete notifier;
    ::close(signal_socket[0]);
    ::close(signal_socket[1]);
    signal_socket[0] = signal_socket[1] = -1;
#endif
}

void TerminationSignals::take_signal()
{
#ifdef Q_OS_UNIX
    unsigned char byte = 0;
    // The read comes first, so the byte of a second signal is still taken out; only the first one
    // counts.
    if (::read(signal_socket[1], &byte, 1) != 1 || received != 0)
        return;
    received = byte;
    // Every event loop of the thread ends, a script's run and an open question included.
    QCoreApplication::exit(128 + received);
#endif
}

void TerminationSignals::end_as_signalled()
{
#ifdef Q_OS_UNIX
    if (received == 0)
        return;
    ::signal(received, SIG_DFL);
    ::raise(received);
#endif
}
