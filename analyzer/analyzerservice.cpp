#include "analyzer/analyzerservice.h"

#include "analyzer/clireport.h"
#include "analyzer/processstate.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QUrl>

#include <algorithm>

// Analysed when a warm-up finds no file to analyse: enough of the language to have the checker's
// common paths loaded and compiled before the first real question.
static const char warm_up_sample[] = R"(import os
from dataclasses import dataclass


@dataclass
class Point:
    x: int = 0
    y: int = 0

    def moved(self, dx: int, dy: int) -> "Point":
        return Point(self.x + dx, self.y + dy)


def total(values: list[int]) -> int:
    result = sum(v * 2 for v in values if v > 0)
    for key, value in {"a": 1}.items():
        result += len(key) + value
    return result + len(os.getcwd())
)";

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

    m_cold_analysis_ms = m_settings.cold_analysis_ms;
    m_client_check.setInterval(m_settings.client_check_ms);
    connect(&m_client_check, &QTimer::timeout, this, &AnalyzerService::check_clients);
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
    // The language server's code gets faster over its first few analyses as it is compiled;
    // those are better spent now than on the user's first passes.
    QFile source(file);
    const QString text = QFileInfo(file).isFile() && source.open(QIODevice::ReadOnly)
                             ? QString::fromUtf8(source.readAll())
                             : QString::fromUtf8(warm_up_sample);
    for (int round = 0; round < warm_up_rounds; ++round)
        enqueue({nullptr, root, file, text + QString(round, QLatin1Char('\n')), true});
}

void AnalyzerService::prepare(const QString &root, const QString &file, const QString &text)
{
    const Job job{nullptr, root, file, text, true, true};
    if (m_prepared && m_prepared->root == root && m_prepared->file == file &&
        m_prepared->text == text && unchanged_since(m_prepared->files, job))
        return; // prepared already
    // An older text of the same file waiting to be prepared is of no use any more.
    m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                                 [&](const Job &job) {
                                     return job.keep_report && !job.client && job.root == root &&
                                            job.file == file;
                                 }),
                  m_queue.end());
    enqueue(job);
}

void AnalyzerService::add_client(qint64 pid)
{
    m_clients.insert(pid);
    if (!m_client_check.isActive())
        m_client_check.start();
}

void AnalyzerService::check_clients()
{
    for (auto client = m_clients.begin(); client != m_clients.end();) {
        if (ProcessState::is_gone(*client))
            client = m_clients.erase(client);
        else
            ++client;
    }
    if (!m_clients.isEmpty())
        return;
    m_client_check.stop();
    // A grace period, for the user who closes the editor only to start it again.
    QTimer::singleShot(m_settings.last_client_grace_ms, this, [this] {
        if (m_clients.isEmpty())
            emit finished();
    });
}

// Whether the workspace is as `files` saw it, but for the question's own document, whose text
// comes with the question.
bool AnalyzerService::unchanged_since(const WorkspaceFiles &files, const Job &question) const
{
    if (!files.complete())
        return false;
    const WorkspaceFiles now = WorkspaceFiles::scan(question.root);
    const WorkspaceFiles::Changes changes = now.changes_since(files, question.file);
    return now.complete() && !changes.configuration && !changes.added_or_removed &&
           changes.changed.isEmpty();
}

bool AnalyzerService::answer_from_prepared(QLocalSocket *socket, const Job &question)
{
    if (!m_prepared || m_prepared->root != question.root || m_prepared->file != question.file ||
        m_prepared->text != question.text || !unchanged_since(m_prepared->files, question))
        return false;
    socket->write(m_prepared->report);
    socket->disconnectFromServer();
    ++m_answers;
    ++m_prepared_answers;
    m_idle.start();
    return true;
}

// Lets `question` take over the preparation of its very text, waiting or under way, so that it
// is answered as soon as that ends.
bool AnalyzerService::take_over_prepared(QLocalSocket *socket, const Job &question)
{
    const auto same = [&question](const Job &job) {
        return job.keep_report && !job.client && job.root == question.root &&
               job.file == question.file && job.text == question.text;
    };
    // One under way has already looked at the workspace; it must not have changed since.
    Job *job = nullptr;
    if (m_current && same(*m_current) && unchanged_since(m_files, question))
        job = &*m_current;
    const auto waiting = std::find_if(m_queue.begin(), m_queue.end(), same);
    if (!job && waiting != m_queue.end())
        job = &*waiting;
    if (!job)
        return false;
    job->client = socket;
    job->warm_up = false;
    ++m_prepared_answers;
    return true;
}

bool AnalyzerService::warming_up_longer_than_command_line(const QString &root) const
{
    if (!m_language_server || m_root != root || m_language_server_warm)
        return false;
    const qint64 ready_ms = m_language_server_started_ms + m_cold_analysis_ms;
    return ready_ms - QDateTime::currentMSecsSinceEpoch() > m_settings.command_line_ms;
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
    const qint64 client = question.value(QLatin1String("client_pid")).toInteger();
    if (client > 0)
        add_client(client);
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
    const QString text = question.value(QLatin1String("text")).toString();
    if (question.value(QLatin1String("warm_up")).toBool() ||
        question.value(QLatin1String("prepare")).toBool()) {
        socket->write("{\"queued\": true}");
        socket->disconnectFromServer();
        if (question.value(QLatin1String("prepare")).toBool())
            prepare(root, file, text);
        else if (!question.value(QLatin1String("if_needed")).toBool() || !busy_with(root))
            warm_up(root, file);
        return;
    }
    const Job job{socket, root, file, text, false, false};
    if (answer_from_prepared(socket, job))
        return;
    if (warming_up_longer_than_command_line(root)) {
        socket->write("{\"cold\": true}");
        socket->disconnectFromServer();
        return;
    }
    if (!take_over_prepared(socket, job))
        enqueue(job);
}

// Whether a language server for `root` runs, or a job waiting or under way will start one.
bool AnalyzerService::busy_with(const QString &root) const
{
    if ((m_language_server && m_root == root) || (m_current && m_current->root == root))
        return true;
    return std::any_of(m_queue.cbegin(), m_queue.cend(),
                       [&root](const Job &job) { return job.root == root; });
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
        const bool text_waits = std::any_of(m_queue.cbegin(), m_queue.cend(),
                                            [](const Job &next) { return next.keep_report; });
        // A warm-up is pointless once real questions wait, and so is a warm-up round on a
        // sample once the editor's own text waits to be prepared.
        if (job.warm_up && (question_waits || (text_waits && !job.keep_report)))
            continue;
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
        const WorkspaceFiles::Changes changes = now.changes_since(m_files, job.file);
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
    m_language_server_started_ms = QDateTime::currentMSecsSinceEpoch();
    m_language_server_warm = false;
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
            if (!m_language_server_warm) {
                m_language_server_warm = true;
                m_cold_analysis_ms =
                    int(QDateTime::currentMSecsSinceEpoch() - m_language_server_started_ms);
            }
            const QByteArray reply = QJsonDocument(report).toJson(QJsonDocument::Indented);
            if (job.keep_report)
                m_prepared = PreparedReport{job.root, job.file, job.text, reply, m_files};
            m_answers += m_current && m_current->client ? 1 : 0;
            answer(reply);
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
        {QStringLiteral("clients"), int(m_clients.size())},
        {QStringLiteral("prepared"), m_prepared.has_value()},
        {QStringLiteral("prepared_answers"), m_prepared_answers},
        {QStringLiteral("language_servers"), m_language_servers},
        {QStringLiteral("root"), m_root},
        {QStringLiteral("service_pid"), QCoreApplication::applicationPid()},
        {QStringLiteral("language_server_pid"), server_pid},
        {QStringLiteral("resident_kib"),
         resident_kib(QCoreApplication::applicationPid()) + resident_kib(server_pid)},
    };
}
