#include "analyzer/analyzerservice.h"

#include "analyzer/analyzerlog.h"
#include "analyzer/clireport.h"
#include "analyzer/processmemory.h"
#include "analyzer/processstate.h"
#include "analyzer/regularfile.h"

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

    cold_analysis_ms = settings.cold_analysis_ms;
    client_check.setInterval(settings.client_check_ms);
    connect(&client_check, &QTimer::timeout, this, &AnalyzerService::check_clients);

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
    // A file that is not there yet is warmed up on a sample.
    const bool exists = QFileInfo::exists(file) || QFileInfo(file).isSymLink();
    const std::optional<QByteArray> source =
        exists ? RegularFile::read(file, max_source_bytes) : QByteArray(warm_up_sample);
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

void AnalyzerService::prepare(const QString &root, const QString &file, const QString &text)
{
    const Job job{nullptr, root, file, text, true, true};
    if (find_prepared(job))
        return; // prepared already
    // An older text of the same file waiting to be prepared is of no use any more.
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const Job &waiting) {
                                   return waiting.keep_report && !waiting.client &&
                                          waiting.root == root && waiting.file == file;
                               }),
                queue.end());
    enqueue(job);
}

void AnalyzerService::add_client(qint64 pid)
{
    clients.insert(pid);
    if (!client_check.isActive())
        client_check.start();
}

void AnalyzerService::check_clients()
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
    QTimer::singleShot(settings.last_client_grace_ms, this, [this] {
        if (clients.isEmpty())
            emit finished();
    });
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

// Looks at what the language server of `root` may read again: announces changed modules to it,
// or notes that a new one is needed, and counts a new workspace generation for either. Does
// nothing when no language server runs for `root`. Returns whether the workspace is as it was.
bool AnalyzerService::refresh_workspace(const QString &root)
{
    if (!language_server || !language_server->is_running() || workspace_root != root)
        return false;
    const WorkspaceFiles::Changes changes = files.refresh();
    QStringList changed = changes.changed;
    // Open documents come with their text; what their files hold does not matter.
    changed.erase(
        std::remove_if(changed.begin(), changed.end(),
                       [this](const QString &path) { return open_versions.contains(path); }),
        changed.end());
    if (changes.needs_new_server()) {
        qCDebug(service_log) << "a new language server is needed:"
                             << reason_for_new_server(changes);
        workspace_needs_new_server = true;
    } else {
        announce(changed);
    }
    if (!changes.needs_new_server() && changed.isEmpty())
        return true;
    ++workspace_generation;
    return false;
}

// A report kept for the very text of `question` that still holds, if any.
const AnalyzerService::PreparedReport *AnalyzerService::find_prepared(const Job &question)
{
    const auto kept = std::find_if(prepared_reports.cbegin(), prepared_reports.cend(),
                                   [&question](const PreparedReport &prepared) {
                                       return prepared.root == question.root &&
                                              prepared.file == question.file &&
                                              prepared.text == question.text;
                                   });
    if (kept == prepared_reports.cend())
        return nullptr;
    refresh_workspace(question.root);
    const bool holds = workspace_root == question.root && !workspace_needs_new_server &&
                       kept->generation == workspace_generation;
    return holds ? &*kept : nullptr;
}

// Keeps `prepared` as the newest of at most `kept_reports`, in place of one for the same text.
void AnalyzerService::keep_prepared(PreparedReport prepared)
{
    prepared_reports.erase(std::remove_if(prepared_reports.begin(), prepared_reports.end(),
                                          [&prepared](const PreparedReport &kept) {
                                              return kept.root == prepared.root &&
                                                     kept.file == prepared.file &&
                                                     kept.text == prepared.text;
                                          }),
                           prepared_reports.end());
    prepared_reports.prepend(std::move(prepared));
    while (prepared_reports.size() > kept_reports)
        prepared_reports.removeLast();
}

bool AnalyzerService::answer_from_prepared(QLocalSocket *socket, const Job &question)
{
    const PreparedReport *prepared = find_prepared(question);
    if (!prepared)
        return false;
    qCDebug(service_log) << "answered" << question.file << "with the report prepared for it";
    socket->write(prepared->report);
    socket->disconnectFromServer();
    ++answers;
    ++prepared_answers;
    idle_timer.start();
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
    Job *job = nullptr;
    // One under way has looked at the workspace already: nothing may have changed since.
    refresh_workspace(question.root);
    if (current && same(*current) && !workspace_needs_new_server &&
        current->generation == workspace_generation)
        job = &*current;
    const auto waiting = std::find_if(queue.begin(), queue.end(), same);
    if (!job && waiting != queue.end())
        job = &*waiting;
    if (!job)
        return false;
    qCDebug(service_log) << "a question takes over the preparation of its text";
    job->client = socket;
    job->warm_up = false;
    ++prepared_answers;
    return true;
}

bool AnalyzerService::warming_up_longer_than_command_line(const QString &root) const
{
    if (!language_server || workspace_root != root || language_server_warm)
        return false;
    const qint64 ready_ms = language_server_started_ms + cold_analysis_ms;
    return ready_ms - QDateTime::currentMSecsSinceEpoch() > settings.command_line_ms;
}

// Whether a language server for `root` runs, or a job waiting or under way will start one.
bool AnalyzerService::busy_with(const QString &root) const
{
    if ((language_server && workspace_root == root) || (current && current->root == root))
        return true;
    return std::any_of(queue.cbegin(), queue.cend(),
                       [&root](const Job &job) { return job.root == root; });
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
    const qint64 client = question.value(QLatin1String("client_pid")).toInteger();
    if (client > 0)
        add_client(client);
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
    const QString text = question.value(QLatin1String("text")).toString();
    const bool prepare_text = question.value(QLatin1String("prepare")).toBool();
    if (question.value(QLatin1String("warm_up")).toBool() || prepare_text) {
        socket->write("{\"queued\": true}");
        socket->disconnectFromServer();
        if (prepare_text)
            prepare(root, file, text);
        else if (!question.value(QLatin1String("if_needed")).toBool() || !busy_with(root))
            warm_up(root, file);
        return;
    }
    const Job job{socket, root, file, text};
    if (answer_from_prepared(socket, job))
        return;
    if (warming_up_longer_than_command_line(root)) {
        qCDebug(service_log) << "the language server for" << root
                             << "is still warming up: the command line answers";
        socket->write("{\"cold\": true}");
        socket->disconnectFromServer();
        return;
    }
    if (!take_over_prepared(socket, job))
        enqueue(job);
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
        const bool text_waits = std::any_of(queue.cbegin(), queue.cend(),
                                            [](const Job &next) { return next.keep_report; });
        // A warm-up is pointless once real questions wait, and so is a warm-up round on a
        // sample once the editor's own text waits to be prepared.
        if (job.warm_up && (question_waits || (text_waits && !job.keep_report)))
            continue;
        current = job;
        started_ms = QDateTime::currentMSecsSinceEpoch();
        watchdog.start();
        run(job);
    }
}

void AnalyzerService::run(const Job &job)
{
    if (language_server && language_server->is_running() && workspace_root == job.root) {
        refresh_workspace(job.root);
        files.follow(job.file, job.text.toUtf8()); // what the text imports now, before it is read
        if (!workspace_needs_new_server && files.complete()) {
            current->generation = workspace_generation;
            analyze(job);
            return;
        }
        if (!files.complete())
            qCDebug(service_log) << "a new language server is needed: too much to watch";
    }
    // Work that answers nobody is not worth a language server for a folder that has gone (the
    // editor that asked for it closed with its folder, say), nor the one that is running.
    if (job.warm_up && !QFileInfo(job.root).isDir()) {
        qCDebug(service_log) << "no language server for" << job.root << ": it is not a folder";
        answer({});
        return;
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
    // A new record: reports made before cannot be compared with it.
    ++workspace_generation;
    workspace_needs_new_server = false;
    if (current)
        current->generation = workspace_generation;
    language_server_started_ms = QDateTime::currentMSecsSinceEpoch();
    language_server_warm = false;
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
            if (!language_server_warm) {
                language_server_warm = true;
                cold_analysis_ms =
                    int(QDateTime::currentMSecsSinceEpoch() - language_server_started_ms);
            }
            const bool asked = current && current->client;
            answers += asked ? 1 : 0;
            qCDebug(service_log) << (asked             ? "answered"
                                     : job.keep_report ? "prepared"
                                                       : "warmed up on")
                                 << job.file << "in" << seconds << "s";
            const QByteArray reply = QJsonDocument(report).toJson(QJsonDocument::Indented);
            if (job.keep_report && current)
                keep_prepared({job.root, job.file, job.text, reply, current->generation});
            // A server grown too large is dropped before the next job is sent to it.
            check_memory();
            answer(reply);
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
        {QStringLiteral("clients"), int(clients.size())},
        {QStringLiteral("prepared"), int(prepared_reports.size())},
        {QStringLiteral("prepared_answers"), prepared_answers},
        {QStringLiteral("language_servers"), language_servers_started},
        {QStringLiteral("root"), workspace_root},
        {QStringLiteral("service_pid"), QCoreApplication::applicationPid()},
        {QStringLiteral("language_server_pid"), server_pid},
        {QStringLiteral("resident_kib"),
         qMax<qint64>(0, ProcessMemory::resident_kib(QCoreApplication::applicationPid())) +
             qMax<qint64>(0, ProcessMemory::resident_kib(server_pid))},
    };
}
