#include "analyzer/questionreader.h"

#include "analyzer/analyzerlog.h"

#include <QFileInfo>
#include <QLocalSocket>

QuestionReader::QuestionReader(Limits given, QObject *parent) : QObject(parent), limits(given)
{
    listener.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&listener, &QLocalServer::newConnection, this, &QuestionReader::accept_connection);
    // The local server closes itself when it cannot accept (out of descriptors, say). A service
    // that no longer listens only holds the lock that keeps a new one from starting: it ends.
    listening_check.setInterval(1000);
    connect(&listening_check, &QTimer::timeout, this, [this] {
        if (!listener.isListening()) {
            qCWarning(service_log) << "no longer listening:" << listener.errorString();
            emit stopped_listening();
            return;
        }
#ifdef Q_OS_UNIX
        // Nobody can reach a socket whose file has gone (its folder removed, say).
        if (!QFileInfo::exists(listener.fullServerName())) {
            qCWarning(service_log) << "the socket" << listener.fullServerName() << "has gone";
            emit stopped_listening();
        }
#endif
    });
}

QuestionReader::~QuestionReader()
{
    // The connections go with the local server, after the members their handlers use.
    const QList<QLocalSocket *> sockets = listener.findChildren<QLocalSocket *>();
    for (QLocalSocket *socket : sockets)
        socket->disconnect(this);
}

bool QuestionReader::listen(const QString &server_name, QString *error)
{
    QLocalServer::removeServer(server_name); // a socket left behind by a service that died
    if (listener.listen(server_name)) {
        listening_check.start();
        return true;
    }
    *error = listener.errorString();
    return false;
}

void QuestionReader::answer(QLocalSocket *socket, const QByteArray &answer)
{
    socket->write(answer);
    socket->disconnectFromServer();
}

void QuestionReader::accept_connection()
{
    while (QLocalSocket *socket = listener.nextPendingConnection()) {
        if (open_connections.size() >= limits.max_connections && !unasked.isEmpty()) {
            // Room for this one at the expense of the oldest that has not asked yet.
            qCWarning(service_log) << "too many connections: closing one that never asked";
            QLocalSocket *oldest = unasked.takeFirst();
            open_connections.remove(oldest);
            oldest->abort();
            oldest->deleteLater();
        }
        if (open_connections.size() >= limits.max_connections) {
            qCWarning(service_log) << "too many connections: refusing one";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        qCDebug(service_log) << "connection";
        open_connections.insert(socket);
        unasked.append(socket);
        connect(socket, &QObject::destroyed, this, [this, socket] {
            open_connections.remove(socket);
            unasked.removeOne(socket);
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A question fits in a bounded buffer and comes soon, or the connection is closed.
        socket->setReadBufferSize(limits.max_question_bytes);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_question(socket); });
        QTimer::singleShot(limits.question_timeout_ms, socket, [this, socket] {
            if (unasked.contains(socket)) {
                qCDebug(service_log) << "closing a connection that did not ask in time";
                socket->abort();
            }
        });
    }
}

void QuestionReader::read_question(QLocalSocket *socket)
{
    if (!unasked.contains(socket))
        return;
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() >= limits.max_question_bytes) {
            qCWarning(service_log) << "closing a connection whose question is too long";
            unasked.removeOne(socket);
            socket->abort();
        }
        return;
    }
    unasked.removeOne(socket);
    const QByteArray line = socket->readLine();
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    emit asked(socket, ServiceRequest::parse(line, limits.max_text_bytes));
}
