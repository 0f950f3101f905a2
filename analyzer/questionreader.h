#pragma once

#include "analyzer/servicerequest.h"
#include "common/analysisprotocol.h"

#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QSet>
#include <QTimer>

class QLocalSocket;

// The service's local socket: accepts connections and reads one question from each, so that
// whatever a connection does, the service stays responsive.
//
// At most `max_connections` are open at once: one more closes the oldest that has not asked yet,
// or is refused when every one has. A connection has `question_timeout_ms` from connecting to a
// whole line, of at most `max_question_bytes`, or is closed. The first line is read into a
// ServiceRequest and handed over with its connection by `asked` (nothing more is read from it);
// answer() writes the answer and closes the connection. `stopped_listening` tells that the local
// server has closed itself (out of descriptors, say), or, on Unix, that its socket's file has gone
// (its folder was removed): nobody can reach it any more.
class QuestionReader : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        int max_connections = 64;
        int question_timeout_ms = 10 * 1000;
        qint64 max_question_bytes = qint64(64) * 1024 * 1024;
        qint64 max_text_bytes = AnalysisProtocol::max_text_bytes; // see ServiceRequest
    };

    explicit QuestionReader(Limits limits, QObject *parent = nullptr);
    ~QuestionReader() override;

    // Listens on `server_name`, in place of a socket a service that died left behind.
    bool listen(const QString &server_name, QString *error);
    static void answer(QLocalSocket *socket, const QByteArray &answer);

signals:
    void asked(QLocalSocket *socket, const ServiceRequest &request);
    void stopped_listening();

private:
    void accept_connection();
    void read_question(QLocalSocket *socket);

    Limits limits;
    QLocalServer listener;
    QTimer listening_check;
    QSet<QLocalSocket *> open_connections;
    QList<QLocalSocket *> unasked; // connections without a whole question yet, oldest first
};
