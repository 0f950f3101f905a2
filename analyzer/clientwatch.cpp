/*
 * Polls process ids and, once none is left, signals so after a delay; the timer stops while there
 * are none.
 */
#include "analyzer/clientwatch.h"

#include "analyzer/analyzerlog.h"
#include "analyzer/processstate.h"

ClientWatch::ClientWatch(int check_ms, int grace, QObject *parent)
    : QObject(parent), grace_ms(grace)
{
    client_check.setInterval(check_ms);
    connect(&client_check, &QTimer::timeout, this, &ClientWatch::check);
}

void ClientWatch::add(qint64 pid)
{
    clients.insert(pid);
    // Starting a running timer again would put off the next check with every call.
    if (!client_check.isActive())
        client_check.start();
}

void ClientWatch::check()
{
    for (auto client = clients.begin(); client != clients.end();) {
        if (ProcessState::is_gone(*client))
            client = clients.erase(client);
        else
            ++client;
    }
    if (!clients.isEmpty())
        return;
    client_check.stop();
    // A grace period, for the user who closes the editor only to start it again.
    qCDebug(service_log) << "the last client has ended";
    // add() does not cancel this shot, so the set is looked at again when it fires.
    QTimer::singleShot(grace_ms, this, [this] {
        if (clients.isEmpty())
            emit all_ended();
    });
}
