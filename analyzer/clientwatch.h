#pragma once

#include <QObject>
#include <QSet>
#include <QTimer>

// The processes that use the service, each named by a connection's "client_pid": looked at every
// `check_ms` while there are any. Once every one has ended, `all_ended` is emitted `grace_ms`
// later, unless another has come meanwhile (the user who closes the editor only to start it
// again).
class ClientWatch : public QObject
{
    Q_OBJECT

public:
    ClientWatch(int check_ms, int grace_ms, QObject *parent = nullptr);

    void add(qint64 pid);
    int size() const { return int(clients.size()); }

signals:
    void all_ended();

private:
    void check();

    QSet<qint64> clients;
    QTimer client_check;
    int grace_ms = 0;
};
