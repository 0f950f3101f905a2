#include "analyzer/analyzerservice.h"

#include "analyzer/analyzerlog.h"
#include "analyzer/clireport.h"
#include "analyzer/processmemory.h"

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
}

AnalyzerService::~AnalyzerService() = default;

bool AnalyzerService::listen(const QString &server_name, QString *error)
{
    QLocalServer::removeServer(server_name); // a socket left behind by a service that died
    if (listener.listen(server_name))
        return true;
    *error = listener.errorString();
    return false;
}

void AnalyzerService::warm_up(const QString &root, const QString &file)
{
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly))
        return;
    // The language server's code gets faster over its first few analyses as it is compiled;
    // those are better spent now than on the user's first passes.
    const QString text = QString::fromUtf8(source.readAll());
    for (int round = 0; round < warm_up_rounds; ++round)
        enqueue({nullptr, root, file, text + QString(round, QLatin1Char('\n')), true});
}

void AnalyzerService::accept_connection()
{
    while (QLocalSocket *socket = listener.nextPendingConnection()) {
        qCDebug(service_log) << "connection";
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_question(socket); });
        idle_timer.start();
    }
}

void AnalyzerService::read_question(QLocalSocket *socket)
{
    if (!socket->canReadLine())
        return;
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

void AnalyzerService::run(const Job &job)
{
    if (language_server && language_server->is_running() && workspace_root == job.root &&
        files.complete()) {
        const WorkspaceFiles now = WorkspaceFiles::scan(job.root);
        const WorkspaceFiles::Changes changes = now.changes_since(files);
        if (now.complete() && !changes.configuration && !changes.added_or_removed) {
            files = now;
            QJsonArray events;
            for (const QString &path : changes.changed) {
                if (!open_versions.contains(path))
                    events.append(QJsonObject{{QStringLiteral("uri"), uri_of(path)},
                                              {QStringLiteral("type"), 2}});
            }
            if (!events.isEmpty())
                language_server->notify(QStringLiteral("workspace/didChangeWatchedFiles"),
                                        QJsonObject{{QStringLiteral("changes"), events}});
            analyze(job);
            return;
        }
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
    start_language_server(job.root, [this, job] {
        if (files.complete()) {
            analyze(job);
        } else { // too large a workspace to keep up to date: stay cold
            drop_language_server();
            answer({});
        }
    });
}

void AnalyzerService::start_language_server(const QString &root, const std::function<void()> &ready)
{
    drop_language_server();
    workspace_root = root;
    files = WorkspaceFiles::scan(root); // before the server reads anything
    auto *server = new LanguageServerClient(this);
    language_server = server;
    ++language_servers_started;
    qCDebug(service_log) << "starting a language server for" << root;
    connect(server, &LanguageServerClient::failed, this, [this, server](const QString &reason) {
        if (server != language_server)
            return;
        if (current)
            fail(reason);
        else
            drop_language_server();
    });
    server->start(settings.language_server, settings.language_server_arguments);
    server->request(QStringLiteral("initialize"), initialize_params(root),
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
            answer(QJsonDocument(report).toJson(QJsonDocument::Indented));
            check_memory();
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
