#include "analyzer/analyzerservice.h"

#include "analyzer/analyzerlog.h"
#include "analyzer/clireport.h"
#include "analyzer/processmemory.h"
#include "analyzer/regularfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QUrl>

#include <algorithm>

static QString uri_of(const QString &path)
{
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
}

static QJsonObject initialize_params(const QString &root)
{
    const QString uri = uri_of(root);
    const QJsonObject capabilities{
        {QStringLiteral("textDocument"),
         QJsonObject{{QStringLiteral("diagnostic"),
                      QJsonObject{{QStringLiteral("dynamicRegistration"), true}}}}},
        {QStringLiteral("workspace"),
         QJsonObject{{QStringLiteral("configuration"), true},
                     {QStringLiteral("workspaceFolders"), true},
                     {QStringLiteral("didChangeWatchedFiles"),
                      QJsonObject{{QStringLiteral("dynamicRegistration"), true}}}}},
    };
    return {
        {QStringLiteral("processId"), qint64(QCoreApplication::applicationPid())},
        {QStringLiteral("rootUri"), uri},
        {QStringLiteral("workspaceFolders"),
         QJsonArray{QJsonObject{{QStringLiteral("uri"), uri}, {QStringLiteral("name"), root}}}},
        {QStringLiteral("capabilities"), capabilities},
    };
}

AnalyzerService::AnalyzerService(Settings given, QObject *parent)
    : QObject(parent), settings(std::move(given))
{
    listener.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&listener, &QLocalServer::newConnection, this, &AnalyzerService::accept_connection);

    idle_timer.setSingleShot(true);
    idle_timer.setInterval(settings.idle_ms);
    connect(&idle_timer, &QTimer::timeout, this, &AnalyzerService::finished);
    idle_timer.start();

    watchdog.setSingleShot(true);
    watchdog.setInterval(settings.request_timeout_ms);
    connect(&watchdog, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("the language server gave no answer in time")); });

    // The local server closes itself when it cannot accept (out of descriptors, say). A service
    // that no longer listens only holds the lock that keeps a new one from starting: it ends.
    listening_check.setInterval(1000);
    connect(&listening_check, &QTimer::timeout, this, [this] {
        if (listener.isListening())
            return;
        qCWarning(service_log) << "no longer listening:" << listener.errorString();
        emit finished();
    });
}

AnalyzerService::~AnalyzerService()
{
    // The connections go with the local server, after the members their handlers use.
    const QList<QLocalSocket *> sockets = listener.findChildren<QLocalSocket *>();
    for (QLocalSocket *socket : sockets)
        socket->disconnect(this);
}

bool AnalyzerService::listen(const QString &server_name, QString *error)
{
    QLocalServer::removeServer(server_name); // a socket left behind by a service that died
    if (listener.listen(server_name)) {
        listening_check.start();
        return true;
    }
    *error = listener.errorString();
    return false;
}

void AnalyzerService::warm_up(const QString &root, const QString &file)
{
    const std::optional<QByteArray> source = RegularFile::read(file, max_source_bytes);
    if (!source) {
        qCWarning(service_log) << "no warm-up on" << file << ": not a readable regular file";
        return;
    }
    // The language server's code gets faster over its first few analyses as it is compiled;
    // those are better spent now than on the user's first passes.
    const QString text = QString::fromUtf8(*source);
    for (int round = 0; round < warm_up_rounds; ++round)
        enqueue({nullptr, root, file, text + QString(round, QLatin1Char('\n')), true});
}

void AnalyzerService::accept_connection()
{
    while (QLocalSocket *socket = listener.nextPendingConnection()) {
        if (open_connections.size() >= settings.max_connections && !unasked.isEmpty()) {
            // Room for this one at the expense of the oldest that has not asked yet.
            qCWarning(service_log) << "too many connections: closing one that never asked";
            QLocalSocket *oldest = unasked.takeFirst();
            open_connections.remove(oldest);
            oldest->abort();
            oldest->deleteLater();
        }
        if (open_connections.size() >= settings.max_connections) {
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
        socket->setReadBufferSize(settings.max_question_bytes);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_question(socket); });
        QTimer::singleShot(settings.question_timeout_ms, socket, [this, socket] {
            if (unasked.contains(socket)) {
                qCDebug(service_log) << "closing a connection that did not ask in time";
                socket->abort();
            }
        });
        idle_timer.start();
    }
}

void AnalyzerService::read_question(QLocalSocket *socket)
{
    if (!unasked.contains(socket))
        return;
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() >= settings.max_question_bytes) {
            qCWarning(service_log) << "closing a connection whose question is too long";
            unasked.removeOne(socket);
            socket->abort();
        }
        return;
    }
    unasked.removeOne(socket);
    const QJsonObject question = QJsonDocument::fromJson(socket->readLine()).object();
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    if (question.value(QLatin1String("stop")).toBool()) {
        qCDebug(service_log) << "asked to stop";
        socket->write("{\"stopped\": true}");
        socket->disconnectFromServer();
        emit finished();
        return;
    }
    if (question.value(QLatin1String("status")).toBool()) {
        socket->write(QJsonDocument(status()).toJson(QJsonDocument::Compact));
        socket->disconnectFromServer();
        return;
    }
    const QString root = question.value(QLatin1String("root")).toString();
    const QString file = question.value(QLatin1String("file")).toString();
    if (root.isEmpty() || file.isEmpty()) {
        socket->write("{\"error\": \"not a question\"}");
        socket->disconnectFromServer();
        return;
    }
    if (question.value(QLatin1String("warm_up")).toBool()) {
        socket->write("{\"queued\": true}");
        socket->disconnectFromServer();
        warm_up(root, file);
        return;
    }
    enqueue({socket, root, file, question.value(QLatin1String("text")).toString(), false});
}

void AnalyzerService::enqueue(Job job)
{
    queue.append(std::move(job));
    if (!current)
        start_next();
}

void AnalyzerService::start_next()
{
    while (!current && !queue.isEmpty()) {
        Job job = queue.takeFirst();
        const bool question_waits = std::any_of(queue.cbegin(), queue.cend(),
                                                [](const Job &next) { return !next.warm_up; });
        if (job.warm_up && question_waits)
            continue; // a warm-up is pointless once real questions wait
        current = job;
        started_ms = QDateTime::currentMSecsSinceEpoch();
        watchdog.start();
        run(job);
    }
}

// Why a new language server is needed, for the log.
static QString reason_for_new_server(const WorkspaceFiles::Changes &changes)
{
    if (changes.configuration)
        return QStringLiteral("the configuration changed");
    if (changes.added_or_removed)
        return QStringLiteral("a module or package appeared or went");
    if (!changes.elsewhere.isEmpty())
        return QStringLiteral("%1 changed").arg(changes.elsewhere.first());
    return QStringLiteral("too much to watch");
}

void AnalyzerService::run(const Job &job)
{
    if (language_server && language_server->is_running() && workspace_root == job.root) {
        const WorkspaceFiles::Changes changes = files.refresh();
        files.follow(job.file, job.text.toUtf8()); // what the text imports now, before it is read
        if (!changes.needs_new_server() && files.complete()) {
            announce(changes.changed);
            analyze(job);
            return;
        }
        qCDebug(service_log) << "a new language server is needed:"
                             << reason_for_new_server(changes);
    }
    // A fresh language server takes longer than the command line for its first analysis: a
    // question is told to ask the command line, and only a warm-up starts one.
    drop_language_server();
    if (!job.warm_up) {
        qCDebug(service_log) << "no language server ready for" << job.root
                             << ": the command line answers";
        answer("{\"cold\": true}");
        return;
    }
    start_language_server(job, [this, job] {
        if (files.complete()) {
            analyze(job);
        } else { // too much to keep up to date: stay cold
            qCWarning(service_log) << "too much to watch in" << job.root;
            drop_language_server();
            answer({});
        }
    });
}

// Tells the language server about modules changed on disk (not those it has open: their text
// comes with the questions).
void AnalyzerService::announce(const QStringList &changed)
{
    QJsonArray events;
    for (const QString &path : changed) {
        if (!open_versions.contains(path))
            events.append(
                QJsonObject{{QStringLiteral("uri"), uri_of(path)}, {QStringLiteral("type"), 2}});
    }
    if (events.isEmpty())
        return;
    qCDebug(service_log) << "announcing" << events.size() << "changed module(s)";
    language_server->notify(QStringLiteral("workspace/didChangeWatchedFiles"),
                            QJsonObject{{QStringLiteral("changes"), events}});
}

void AnalyzerService::start_language_server(const Job &job, const std::function<void()> &ready)
{
    drop_language_server();
    workspace_root = job.root;
    // Recorded before the server reads anything.
    files = WorkspaceFiles(job.root, WorkspaceFiles::interpreter_search_paths(job.root));
    files.follow(job.file, job.text.toUtf8());
    auto *server = new LanguageServerClient(this);
    language_server = server;
    ++language_servers_started;
    qCDebug(service_log) << "starting a language server for" << job.root << "in the project"
                         << files.project_root();
    connect(server, &LanguageServerClient::failed, this, [this, server](const QString &reason) {
        if (server != language_server)
            return;
        if (current)
            fail(reason);
        else
            drop_language_server();
    });
    server->start(settings.language_server, settings.language_server_arguments);
    server->request(QStringLiteral("initialize"), initialize_params(files.project_root()),
                    [this, server, ready](const QJsonValue &, const QString &error) {
                        if (server != language_server)
                            return;
                        if (!error.isEmpty()) {
                            fail(error);
                            return;
                        }
                        server->notify(QStringLiteral("initialized"), QJsonObject());
                        ready();
                    });
}

void AnalyzerService::analyze(const Job &job)
{
    LanguageServerClient *server = language_server;
    const QString uri = uri_of(job.file);
    auto version = open_versions.find(job.file);
    if (version == open_versions.end()) {
        open_versions.insert(job.file, 1);
        server->notify(
            QStringLiteral("textDocument/didOpen"),
            QJsonObject{{QStringLiteral("textDocument"),
                         QJsonObject{{QStringLiteral("uri"), uri},
                                     {QStringLiteral("languageId"), QStringLiteral("python")},
                                     {QStringLiteral("version"), 1},
                                     {QStringLiteral("text"), job.text}}}});
    } else {
        ++version.value();
        server->notify(QStringLiteral("textDocument/didChange"),
                       QJsonObject{{QStringLiteral("textDocument"),
                                    QJsonObject{{QStringLiteral("uri"), uri},
                                                {QStringLiteral("version"), version.value()}}},
                                   {QStringLiteral("contentChanges"),
                                    QJsonArray{QJsonObject{{QStringLiteral("text"), job.text}}}}});
    }
    server->request(
        QStringLiteral("textDocument/diagnostic"),
        QJsonObject{{QStringLiteral("textDocument"), QJsonObject{{QStringLiteral("uri"), uri}}}},
        [this, server, job](const QJsonValue &result, const QString &error) {
            if (server != language_server)
                return;
            if (!error.isEmpty()) {
                fail(error);
                return;
            }
            const double seconds = (QDateTime::currentMSecsSinceEpoch() - started_ms) / 1000.0;
            const QJsonObject report = CliReport::from_language_server(
                result[QLatin1String("items")].toArray(), job.file, settings.version, seconds);
            answers += job.warm_up ? 0 : 1;
            qCDebug(service_log) << "answered" << job.file << "in" << seconds << "s";
            // A server grown too large is dropped before the next job is sent to it.
            check_memory();
            answer(QJsonDocument(report).toJson(QJsonDocument::Indented));
        });
}

void AnalyzerService::answer(const QByteArray &reply)
{
    watchdog.stop();
    if (current && current->client) {
        current->client->write(reply);
        current->client->disconnectFromServer();
    }
    current.reset();
    idle_timer.start();
    start_next();
}

void AnalyzerService::fail(const QString &reason)
{
    qCWarning(service_log) << "a pass failed:" << reason;
    drop_language_server();
    answer(QJsonDocument(QJsonObject{{QStringLiteral("error"), reason}}).toJson());
}

void AnalyzerService::drop_language_server()
{
    if (language_server) {
        qCDebug(service_log) << "stopping the language server";
        language_server->stop();
        language_server->deleteLater();
        language_server = nullptr;
    }
    open_versions.clear();
    workspace_root.clear();
}

void AnalyzerService::check_memory()
{
    if (!language_server)
        return;
    const qint64 resident = ProcessMemory::resident_kib(language_server->process_id());
    if (resident > settings.memory_limit_kib) {
        qCWarning(service_log) << "the language server grew to" << resident << "KiB";
        drop_language_server();
    }
}

QJsonObject AnalyzerService::status() const
{
    const qint64 server_pid = language_server ? language_server->process_id() : 0;
    return {
        {QStringLiteral("answers"), answers},
        {QStringLiteral("busy"), current.has_value() || !queue.isEmpty()},
        {QStringLiteral("language_servers"), language_servers_started},
        {QStringLiteral("root"), workspace_root},
        {QStringLiteral("service_pid"), QCoreApplication::applicationPid()},
        {QStringLiteral("language_server_pid"), server_pid},
        {QStringLiteral("resident_kib"),
         qMax<qint64>(0, ProcessMemory::resident_kib(QCoreApplication::applicationPid())) +
             qMax<qint64>(0, ProcessMemory::resident_kib(server_pid))},
    };
}
