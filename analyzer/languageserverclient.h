#pragma once

#include "analyzer/messageframing.h"

#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QProcess>

#include <functional>

// A client for one language server process spoken to over its standard streams with JSON-RPC
// (Content-Length framing, see MessageFraming), as the Language Server Protocol does.
//
// Requests take a callback for the result; requests from the server are answered at once with
// null results (for "workspace/configuration": one null per item, so the server keeps its
// defaults). When the process ends or speaks something that is not the protocol, `failed` is
// emitted once, and then every pending request's callback is called with the reason; the client
// is then finished, and a request made after that is answered with the reason at once. A message
// longer than MessageFraming allows counts as not speaking the protocol. What the process writes
// on its standard error is read as it comes, and its last `kept_error_bytes` kept.
class LanguageServerClient : public QObject
{
    Q_OBJECT

public:
    using Callback = std::function<void(const QJsonValue &result, const QString &error)>;

    explicit LanguageServerClient(QObject *parent = nullptr);
    ~LanguageServerClient() override;

    // Starts the server process in `working_directory` (this process's own when empty). A start
    // that fails for a reason that may pass (the program is there) is tried once more after
    // `retry_delay_ms`.
    void start(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
               const QString &working_directory = QString());
    static constexpr int retry_delay_ms = 500;
    // Ends the client at once, without waiting for the process: pending callbacks are dropped
    // without being called, the process is asked to exit and killed `stop_grace_ms` later if it
    // has not, and `ended` tells when it is gone.
    void stop();
    static constexpr int stop_grace_ms = 1000;
    void request(const QString &method, const QJsonValue &params, const Callback &callback);
    void notify(const QString &method, const QJsonValue &params);

    qint64 process_id() const;
    bool is_running() const;
    // The status the process exited with; -1 while it runs, or when it crashed or was killed.
    int exit_code() const;
    // The end of what the process wrote on its standard error.
    QByteArray error_output() const { return standard_error; }
    static constexpr qsizetype kept_error_bytes = qsizetype(16) * 1024;
    // Has what the process writes on its standard error also go to the file at `path`, each line
    // after the process's id, the file kept to about `log_bytes` (the older half goes to
    // PATH.old).
    void log_errors_to(const QString &path) { error_log = path; }
    static constexpr qint64 log_bytes = qint64(1024) * 1024;

    // The protocol's name for a local file or folder: a file URI, fully encoded.
    static QString uri_of(const QString &path);

signals:
    void failed(const QString &reason);
    // After stop(): the process has ended (or never started).
    void ended();

private:
    void start_failed();
    void read_errors();
    void send(const QJsonObject &message);
    void read_output();
    void handle(const QJsonObject &message);
    void fail(const QString &reason);

    QProcess process;
    MessageFraming framing;
    QHash<int, Callback> pending;
    int next_id = 1;
    bool done = false; // failed or stopped: no more signals or callbacks
    QString failure;   // why it failed, for requests made after it did
    QByteArray standard_error;
    QString program;
    QStringList arguments;
    bool tried_again = false;
    QByteArray outgoing; // what was sent before the process ran
    QString error_log;
};
