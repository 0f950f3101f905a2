#include "analyzer/analyzerservice.h"

#include "analyzer/clireport.h"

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

// Resident memory of a process in KiB, where the system tells it; otherwise 0.
static qint64 resident_kib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

AnalyzerService::AnalyzerService(Settings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings))
{
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &AnalyzerService::accept_connection);

    m_idle.setSingleShot(true);
    m_idle.setInterval(m_settings.idle_ms);
    connect(&m_idle, &QTimer::timeout, this, &AnalyzerService::finished);
    m_idle.start();

    m_watchdog.setSingleShot(true);
    m_watchdog.setInterval(m_settings.request_timeout_ms);
    connect(&m_watchdog, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("the language server gave no answer in time")); });
}

AnalyzerService::~AnalyzerService() = default;

bool AnalyzerService::listen(const QString &server_name, QString *error)
{
    QLocalServer::removeServer(server_name); // a socket left behind by a service that died
    if (m_server.listen(server_name))
        return true;
    *error = m_server.errorString();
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
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_question(socket); });
        m_idle.start();
    }
}

void AnalyzerService::read_question(QLocalSocket *socket)
{
    if (!socket->canReadLine())
        return;
    const QJsonObject question = QJsonDocument::fromJson(socket->readLine()).object();
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    if (question.value(QLatin1String("stop")).toBool()) {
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
    m_queue.append(std::move(job));
    if (!m_current)
        start_next();
}

void AnalyzerService::start_next()
{
    while (!m_current && !m_queue.isEmpty()) {
        Job job = m_queue.takeFirst();
        const bool question_waits = std::any_of(m_queue.cbegin(), m_queue.cend(),
                                                [](const Job &next) { return !next.warm_up; });
        if (job.warm_up && question_waits)
            continue; // a warm-up is pointless once real questions wait
        m_current = job;
        m_started_ms = QDateTime::currentMSecsSinceEpoch();
        m_watchdog.start();
        run(job);
    }
}

void AnalyzerService::run(const Job &job)
{
    if (m_language_server && m_language_server->is_running() && m_root == job.root &&
        m_files.complete()) {
        const WorkspaceFiles now = WorkspaceFiles::scan(job.root);
        const WorkspaceFiles::Changes changes = now.changes_since(m_files);
        if (now.complete() && !changes.configuration && !changes.added_or_removed) {
            m_files = now;
            QJsonArray events;
            for (const QString &path : changes.changed) {
                if (!m_open_versions.contains(path))
                    events.append(QJsonObject{{QStringLiteral("uri"), uri_of(path)},
                                              {QStringLiteral("type"), 2}});
            }
            if (!events.isEmpty())
                m_language_server->notify(QStringLiteral("workspace/didChangeWatchedFiles"),
                                          QJsonObject{{QStringLiteral("changes"), events}});
            analyze(job);
            return;
        }
    }
    // A fresh language server takes longer than the command line for its first analysis: a
    // question is told to ask the command line, and only a warm-up starts one.
    drop_language_server();
    if (!job.warm_up) {
        answer("{\"cold\": true}");
        return;
    }
    start_language_server(job.root, [this, job] {
        if (m_files.complete()) {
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
    m_root = root;
    m_files = WorkspaceFiles::scan(root); // before the server reads anything
    auto *server = new LanguageServerClient(this);
    m_language_server = server;
    ++m_language_servers;
    connect(server, &LanguageServerClient::failed, this, [this, server](const QString &reason) {
        if (server != m_language_server)
            return;
        if (m_current)
            fail(reason);
        else
            drop_language_server();
    });
    server->start(m_settings.language_server, m_settings.language_server_arguments);
    server->request(QStringLiteral("initialize"), initialize_params(root),
                    [this, server, ready](const QJsonValue &, const QString &error) {
                        if (server != m_language_server)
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
    LanguageServerClient *server = m_language_server;
    const QString uri = uri_of(job.file);
    auto version = m_open_versions.find(job.file);
    if (version == m_open_versions.end()) {
        m_open_versions.insert(job.file, 1);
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
            if (server != m_language_server)
                return;
            if (!error.isEmpty()) {
                fail(error);
                return;
            }
            const double seconds = (QDateTime::currentMSecsSinceEpoch() - m_started_ms) / 1000.0;
            const QJsonObject report = CliReport::from_language_server(
                result[QLatin1String("items")].toArray(), job.file, m_settings.version, seconds);
            m_answers += job.warm_up ? 0 : 1;
            answer(QJsonDocument(report).toJson(QJsonDocument::Indented));
            check_memory();
        });
}

void AnalyzerService::answer(const QByteArray &reply)
{
    m_watchdog.stop();
    if (m_current && m_current->client) {
        m_current->client->write(reply);
        m_current->client->disconnectFromServer();
    }
    m_current.reset();
    m_idle.start();
    start_next();
}

void AnalyzerService::fail(const QString &reason)
{
    drop_language_server();
    answer(QJsonDocument(QJsonObject{{QStringLiteral("error"), reason}}).toJson());
}

void AnalyzerService::drop_language_server()
{
    if (m_language_server) {
        m_language_server->stop();
        m_language_server->deleteLater();
        m_language_server = nullptr;
    }
    m_open_versions.clear();
    m_root.clear();
}

void AnalyzerService::check_memory()
{
    if (m_language_server &&
        resident_kib(m_language_server->process_id()) > m_settings.memory_limit_kib)
        drop_language_server();
}

QJsonObject AnalyzerService::status() const
{
    const qint64 server_pid = m_language_server ? m_language_server->process_id() : 0;
    return {
        {QStringLiteral("answers"), m_answers},
        {QStringLiteral("busy"), m_current.has_value() || !m_queue.isEmpty()},
        {QStringLiteral("language_servers"), m_language_servers},
        {QStringLiteral("root"), m_root},
        {QStringLiteral("service_pid"), QCoreApplication::applicationPid()},
        {QStringLiteral("language_server_pid"), server_pid},
        {QStringLiteral("resident_kib"),
         resident_kib(QCoreApplication::applicationPid()) + resident_kib(server_pid)},
    };
}
