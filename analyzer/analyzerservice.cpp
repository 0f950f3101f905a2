#include "analyzer/analyzerservice.h"

#include "analyzer/analysisenvironment.h"
#include "analyzer/analyzerlog.h"
#include "analyzer/clireport.h"
#include "analyzer/processmemory.h"
#include "analyzer/processstate.h"
#include "analyzer/regularfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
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

// A value in NODE_OPTIONS, quoted: Node.js takes a backslash in quotes as an escape, so a Windows
// path is written with its backslashes (and any quote) escaped.
static QString node_option_value(const QString &value)
{
    QString escaped = value;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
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

static QuestionReader::Limits limits_of(const AnalyzerService::Settings &settings)
{
    QuestionReader::Limits limits;
    limits.max_connections = settings.max_connections;
    limits.question_timeout_ms = settings.question_timeout_ms;
    limits.max_question_bytes = settings.max_question_bytes;
    limits.max_text_bytes = AnalyzerService::max_source_bytes;
    return limits;
}

AnalyzerService::AnalyzerService(Settings given, QObject *parent)
    : QObject(parent), settings(std::move(given)),
      own_environment(AnalysisEnvironment::of_this_process()), reader(limits_of(settings))
{
    connect(&reader, &QuestionReader::asked, this, &AnalyzerService::handle);
    connect(&reader, &QuestionReader::stopped_listening, this, &AnalyzerService::finished);

    idle_timer.setSingleShot(true);
    idle_timer.setInterval(settings.idle_ms);
    connect(&idle_timer, &QTimer::timeout, this, &AnalyzerService::finished);
    idle_timer.start();

    cold_analysis_ms = settings.cold_analysis_ms;
    client_check.setInterval(settings.client_check_ms);
    connect(&client_check, &QTimer::timeout, this, &AnalyzerService::check_clients);
}

AnalyzerService::~AnalyzerService()
{
    while (!workspaces.empty())
        drop(workspaces.front().get());
}

bool AnalyzerService::listen(const QString &server_name, QString *error)
{
    return reader.listen(server_name, error);
}

AnalyzerService::Job AnalyzerService::make_job(QLocalSocket *socket, const QString &root,
                                               const QString &file, const QString &text,
                                               const QJsonObject &environment) const
{
    Job job;
    job.client = socket;
    job.root = root;
    job.file = file;
    job.text = text;
    job.environment = environment.isEmpty() ? own_environment : environment;
    job.key = root + QLatin1Char('\n') + AnalysisEnvironment::key(job.environment);
    return job;
}

void AnalyzerService::warm_up(const QString &root, const QString &file,
                              const QJsonObject &environment)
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
    Job job = make_job(nullptr, root, file, text, environment);
    job.warm_up = true;
    for (int round = 0; round < warm_up_rounds; ++round) {
        enqueue(job);
        job.text += QLatin1Char('\n');
    }
}

void AnalyzerService::prepare(const QString &root, const QString &file, const QString &text,
                              const QJsonObject &environment)
{
    Job job = make_job(nullptr, root, file, text, environment);
    job.warm_up = true;
    job.keep_report = true;
    if (find_prepared(job))
        return; // prepared already
    // An older text of the same file waiting to be prepared is of no use any more.
    queue.erase(std::remove_if(queue.begin(), queue.end(),
                               [&](const Job &waiting) {
                                   return waiting.keep_report && !waiting.client &&
                                          waiting.key == job.key && waiting.file == file;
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

// The running language server for `key`, if any.
AnalyzerService::Workspace *AnalyzerService::running(const QString &key) const
{
    for (const auto &workspace : workspaces) {
        if (workspace->key == key && workspace->server && workspace->server->is_running())
            return workspace.get();
    }
    return nullptr;
}

AnalyzerService::Workspace *AnalyzerService::workspace_of(const LanguageServerClient *server) const
{
    for (const auto &workspace : workspaces) {
        if (workspace->server == server)
            return workspace.get();
    }
    return nullptr;
}

AnalyzerService::Workspace *AnalyzerService::most_recently_used() const
{
    Workspace *last = nullptr;
    for (const auto &workspace : workspaces) {
        if (!last || workspace->used_ms >= last->used_ms)
            last = workspace.get();
    }
    return last;
}

// Looks again at everything the language server of `workspace` has read (and at the
// configuration): a module of its own root that changed, appeared or went is announced to it,
// anything else that changed needs a new language server. Either gives the workspace a new
// generation. Returns whether everything is as the language server found it.
bool AnalyzerService::refresh_workspace(Workspace *workspace)
{
    if (!workspace)
        return false;
    QSet<QString> documents;
    for (auto it = workspace->open_versions.cbegin(); it != workspace->open_versions.cend(); ++it)
        documents.insert(it.key());
    const Freshness::Decision decision = workspace->freshness.look_again(documents);
    switch (decision.kind) {
    case Freshness::Decision::Unchanged:
        return true;
    case Freshness::Decision::NewServer:
        qCDebug(service_log) << "a new language server is needed:" << decision.reason;
        workspace->needs_new_server = true;
        break;
    case Freshness::Decision::Announce:
        announce(workspace, decision.modules);
        workspace->freshness.accept(decision.modules);
        break;
    }
    workspace->generation = ++generations;
    return false;
}

// A report kept for the very text of `question` that still holds, if any.
const PreparedReports::Report *AnalyzerService::find_prepared(const Job &question)
{
    const PreparedReports::Report *kept =
        prepared_reports.find(question.key, question.file, question.text);
    if (!kept)
        return nullptr;
    Workspace *workspace = running(question.key);
    refresh_workspace(workspace);
    const bool holds =
        workspace && !workspace->needs_new_server && kept->generation == workspace->generation;
    return holds ? kept : nullptr;
}

bool AnalyzerService::answer_from_prepared(QLocalSocket *socket, const Job &question)
{
    const PreparedReports::Report *prepared = find_prepared(question);
    if (!prepared)
        return false;
    qCDebug(service_log) << "answered" << question.file << "with the report prepared for it";
    if (Workspace *workspace = running(question.key))
        workspace->asked = true;
    QuestionReader::answer(socket, prepared->report);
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
        return job.keep_report && !job.client && job.key == question.key &&
               job.file == question.file && job.text == question.text;
    };
    Job *job = nullptr;
    // One under way has looked at the workspace already: nothing may have changed since.
    Workspace *workspace = running(question.key);
    refresh_workspace(workspace);
    Job *under_way = job_under_way(question.key);
    if (under_way && same(*under_way) && workspace && !workspace->needs_new_server &&
        under_way->generation == workspace->generation)
        job = under_way;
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

bool AnalyzerService::warming_up_longer_than_command_line(const QString &key) const
{
    const Workspace *workspace = running(key);
    if (!workspace || workspace->warm)
        return false;
    const qint64 ready_ms = workspace->started_ms + cold_analysis_ms;
    return ready_ms - QDateTime::currentMSecsSinceEpoch() > settings.command_line_ms;
}

// Whether a language server for `key` runs, or a job waiting or under way will start one.
bool AnalyzerService::busy_with(const QString &key) const
{
    if (running(key) || job_under_way(key))
        return true;
    return std::any_of(queue.cbegin(), queue.cend(),
                       [&key](const Job &job) { return job.key == key; });
}

void AnalyzerService::handle(QLocalSocket *socket, const ServiceRequest &request)
{
    if (request.client_pid > 0)
        add_client(request.client_pid);
    if (request.kind == ServiceRequest::Stop) {
        qCDebug(service_log) << "asked to stop";
        QuestionReader::answer(socket, "{\"stopped\": true}");
        emit finished();
        return;
    }
    if (request.kind == ServiceRequest::Status) {
        QuestionReader::answer(socket, QJsonDocument(status()).toJson(QJsonDocument::Compact));
        return;
    }
    // Only a client's work keeps the service: not a status, nor its own warm-ups and looks ahead.
    idle_timer.start();
    if (request.kind == ServiceRequest::NotAQuestion) {
        QuestionReader::answer(socket, "{\"error\": \"not a question\"}");
        return;
    }
    if (request.kind == ServiceRequest::TooLarge) {
        qCDebug(service_log) << "refusing a text of" << request.text.size() << "characters";
        const QJsonObject refusal{
            {QStringLiteral("error"),
             QStringLiteral("the text is larger than the service analyses (8 MiB)")}};
        QuestionReader::answer(socket, QJsonDocument(refusal).toJson(QJsonDocument::Compact));
        return;
    }
    const Job job = make_job(socket, request.root, request.file, request.text, request.environment);
    if (request.kind == ServiceRequest::WarmUp || request.kind == ServiceRequest::Prepare) {
        QuestionReader::answer(socket, "{\"queued\": true}");
        if (request.kind == ServiceRequest::Prepare)
            prepare(request.root, request.file, request.text, request.environment);
        else if (!request.if_needed || !busy_with(job.key))
            warm_up(request.root, request.file, request.environment);
        return;
    }
    forecast.note_question(job.key);
    if (answer_from_prepared(socket, job))
        return;
    if (warming_up_longer_than_command_line(job.key)) {
        qCDebug(service_log) << "the language server for" << request.root
                             << "is still warming up: the command line answers";
        QuestionReader::answer(socket, "{\"cold\": true}");
        return;
    }
    if (!take_over_prepared(socket, job))
        enqueue(job);
}

const AnalyzerService::Job *AnalyzerService::job_under_way(const QString &key) const
{
    const auto found = under_way.find(key);
    return found == under_way.end() ? nullptr : &found->second.job;
}

AnalyzerService::Job *AnalyzerService::job_under_way(const QString &key)
{
    return const_cast<Job *>(std::as_const(*this).job_under_way(key));
}

void AnalyzerService::enqueue(Job job)
{
    queue.append(std::move(job));
    start_next();
}

// Starts the oldest waiting job of each language server that has none under way: the work of one
// root never waits for another's.
void AnalyzerService::start_next()
{
    for (qsizetype i = 0; i < queue.size();) {
        if (job_under_way(queue.at(i).key)) {
            ++i;
            continue;
        }
        const Job job = queue.takeAt(i);
        const auto waits = [&](const std::function<bool(const Job &)> &what) {
            return std::any_of(queue.cbegin(), queue.cend(),
                               [&](const Job &next) { return next.key == job.key && what(next); });
        };
        // A warm-up is pointless once real questions wait, and so is a warm-up round on a
        // sample once the editor's own text waits to be prepared.
        if (job.warm_up &&
            (waits([](const Job &next) { return !next.warm_up; }) ||
             (!job.keep_report && waits([](const Job &next) { return next.keep_report; }))))
            continue;
        UnderWay &started = under_way[job.key];
        started.job = job;
        started.started_ms = QDateTime::currentMSecsSinceEpoch();
        started.watchdog = new QTimer(this);
        started.watchdog->setSingleShot(true);
        connect(started.watchdog, &QTimer::timeout, this, [this, key = job.key] {
            fail(key, QStringLiteral("the language server gave no answer in time"));
        });
        started.watchdog->start(settings.request_timeout_ms);
        run(job);
        i = 0; // the queue may have changed meanwhile
    }
}

void AnalyzerService::run(const Job &job)
{
    if (Workspace *workspace = running(job.key)) {
        workspace->used_ms = QDateTime::currentMSecsSinceEpoch();
        refresh_workspace(workspace);
        if (!workspace->needs_new_server) {
            job_under_way(job.key)->generation = workspace->generation;
            analyze(workspace, job);
            return;
        }
        drop(workspace);
    }
    // Work that answers nobody is not worth a language server for a folder that has gone (the
    // editor that asked for it closed with its folder, say).
    if (job.warm_up && !QFileInfo(job.root).isDir()) {
        qCDebug(service_log) << "no language server for" << job.root << ": it is not a folder";
        answer(job.key, {});
        return;
    }
    // A fresh language server takes longer than the command line for its first analysis: a
    // question is told to ask the command line, and only a warm-up starts one.
    if (!job.warm_up) {
        qCDebug(service_log) << "no language server ready for" << job.root
                             << ": the command line answers";
        answer(job.key, "{\"cold\": true}");
        return;
    }
    // A server started now would stop one whose question comes sooner, to be stopped in turn
    // before its own (more roots in use than servers are kept): the command line answers them.
    if (!worth_starting_for(job.key)) {
        qCDebug(service_log) << "no language server for" << job.root
                             << ": the ones running are asked again sooner";
        answer(job.key, {});
        return;
    }
    start_language_server(job, [this, job](Workspace *workspace) { analyze(workspace, job); });
}

// Tells the language server about modules of its root changed, added or removed on disk (not
// those it has open: their text comes with the questions).
void AnalyzerService::announce(Workspace *workspace, const QList<Freshness::ModuleChange> &changes)
{
    QJsonArray events;
    for (const Freshness::ModuleChange &change : changes) {
        if (!workspace->open_versions.contains(change.path))
            events.append(QJsonObject{{QStringLiteral("uri"), uri_of(change.path)},
                                      {QStringLiteral("type"), int(change.type)}});
    }
    if (events.isEmpty())
        return;
    qCDebug(service_log) << "announcing" << events.size() << "module(s) changed, added or removed";
    workspace->server->notify(QStringLiteral("workspace/didChangeWatchedFiles"),
                              QJsonObject{{QStringLiteral("changes"), events}});
}

// The language servers that could make room for another, as the forecast weighs them (and the
// workspaces they are, in the same order): those with no job under way.
QList<QuestionForecast::Server> AnalyzerService::stoppable(QList<Workspace *> *which) const
{
    QList<QuestionForecast::Server> servers;
    for (const auto &workspace : workspaces) {
        if (job_under_way(workspace->key))
            continue;
        servers.append({workspace->key, workspace->asked, workspace->used_ms});
        if (which)
            which->append(workspace.get());
    }
    return servers;
}

AnalyzerService::Workspace *AnalyzerService::to_stop_for_room() const
{
    QList<Workspace *> which;
    const int chosen = forecast.to_stop_for_room(stoppable(&which));
    return chosen < 0 ? nullptr : which.at(chosen);
}

bool AnalyzerService::worth_starting_for(const QString &key) const
{
    return forecast.worth_starting_for(key, int(workspaces.size()), settings.max_language_servers,
                                       stoppable());
}

// Stops language servers, those whose next question is expected last first, while there are as
// many as may run.
void AnalyzerService::make_room()
{
    while (!workspaces.empty() && int(workspaces.size()) >= settings.max_language_servers) {
        Workspace *stopped = to_stop_for_room();
        if (!stopped)
            return; // every one is at work: one more, for a while
        qCDebug(service_log) << "making room: the language server for" << stopped->root;
        drop(stopped);
    }
}

void AnalyzerService::start_language_server(const Job &job,
                                            const std::function<void(Workspace *)> &ready)
{
    make_room();
    auto owned = std::make_unique<Workspace>();
    Workspace *workspace = owned.get();
    workspaces.push_back(std::move(owned));
    workspace->key = job.key;
    workspace->root = job.root;
    workspace->environment = job.environment;
    workspace->watcher = std::make_unique<QFileSystemWatcher>();
    workspace->look_again.setSingleShot(true);
    workspace->look_again.setInterval(look_ahead_delay_ms);
    // Not from within the timer's own signal: the look may end the workspace that owns it.
    connect(&workspace->look_again, &QTimer::timeout, this, [this, key = job.key] {
        QTimer::singleShot(0, this, [this, key] {
            if (Workspace *workspace = running(key))
                look_ahead(workspace);
        });
    });
    const auto changed = [workspace] { workspace->look_again.start(); };
    connect(workspace->watcher.get(), &QFileSystemWatcher::directoryChanged, this, changed);
    connect(workspace->watcher.get(), &QFileSystemWatcher::fileChanged, this, changed);
    QProcessEnvironment environment = AnalysisEnvironment::for_caller(job.environment);
    // Recorded before the server reads anything.
    workspace->freshness = Freshness(WorkspaceFiles(job.root));
    // A new record: reports made before cannot be compared with it.
    workspace->generation = ++generations;
    if (Job *under_way = job_under_way(job.key))
        under_way->generation = workspace->generation;
    workspace->started_ms = QDateTime::currentMSecsSinceEpoch();
    workspace->used_ms = workspace->started_ms;
    // Whatever the language server (and the interpreter it asks) leaves in a temporary folder
    // goes with it.
    const QString runtime =
        settings.runtime_folder.isEmpty() ? QDir::tempPath() : settings.runtime_folder;
    workspace->temporary_folder =
        std::make_unique<QTemporaryDir>(runtime + QStringLiteral("/language-server-XXXXXX"));
    if (workspace->temporary_folder->isValid()) {
        const QString folder = workspace->temporary_folder->path();
        for (const char *name : {"TMPDIR", "TMP", "TEMP"})
            environment.insert(QLatin1String(name), QDir::toNativeSeparators(folder));
        // Everything the language server reads is noted there (see ReadRecord).
        const QString hook = ReadRecord::write_hook(folder);
        const QString log = QDir(folder).filePath(QStringLiteral("reads.log"));
        if (!hook.isEmpty()) {
            QString options = environment.value(QStringLiteral("NODE_OPTIONS"));
            options +=
                QStringLiteral(" --require ") + node_option_value(QDir::toNativeSeparators(hook));
            environment.insert(QStringLiteral("NODE_OPTIONS"), options.trimmed());
            environment.insert(QStringLiteral("QUILLMERE_READ_LOG"), QDir::toNativeSeparators(log));
        }
        workspace->freshness.set_record(ReadRecord(log));
    }
    auto *server = new LanguageServerClient(this);
    workspace->server = server;
    ++language_servers_started;
    qCDebug(service_log) << "starting a language server for" << job.root << "in the project"
                         << workspace->freshness.configuration().project_root();
    connect(server, &LanguageServerClient::failed, this, [this, server](const QString &reason) {
        Workspace *failed = workspace_of(server);
        if (!failed)
            return;
        if (job_under_way(failed->key))
            fail(failed->key, reason);
        else
            drop(failed);
    });
    server->start(settings.language_server, settings.language_server_arguments, environment);
    server->request(QStringLiteral("initialize"),
                    initialize_params(workspace->freshness.configuration().project_root()),
                    [this, server, ready](const QJsonValue &, const QString &error) {
                        Workspace *started = workspace_of(server);
                        if (!started)
                            return;
                        if (!error.isEmpty()) {
                            fail(started->key, error);
                            return;
                        }
                        server->notify(QStringLiteral("initialized"), QJsonObject());
                        ready(started);
                    });
}

void AnalyzerService::analyze(Workspace *workspace, const Job &job, int round)
{
    LanguageServerClient *server = workspace->server;
    const QString uri = uri_of(job.file);
    auto version = workspace->open_versions.find(job.file);
    if (version == workspace->open_versions.end()) {
        workspace->open_versions.insert(job.file, 1);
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
        [this, server, job, round](const QJsonValue &result, const QString &error) {
            Workspace *workspace = workspace_of(server);
            if (!workspace)
                return;
            if (!error.isEmpty()) {
                fail(job.key, error);
                return;
            }
            Job *under_way = job_under_way(job.key);
            // What the analysis read must still be there as it read it.
            if (!refresh_workspace(workspace)) {
                if (!workspace->needs_new_server && round < max_rounds) {
                    analyze(workspace, job, round + 1);
                    return;
                }
                qCDebug(service_log) << "what the analysis read has changed meanwhile";
                drop(workspace);
                answer(job.key, under_way && under_way->client ? QByteArray("{\"cold\": true}")
                                                               : QByteArray());
                return;
            }
            if (under_way)
                under_way->generation = workspace->generation;
            workspace->last_file = job.file;
            watch_what_was_read(workspace);
            const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
            const qint64 started_ms = under_way ? this->under_way.at(job.key).started_ms : now_ms;
            const double seconds = (now_ms - started_ms) / 1000.0;
            const QJsonObject report = CliReport::from_language_server(
                result[QLatin1String("items")].toArray(), job.file, settings.version, seconds);
            if (!workspace->warm) {
                workspace->warm = true;
                cold_analysis_ms = int(QDateTime::currentMSecsSinceEpoch() - workspace->started_ms);
            }
            const bool asked = under_way && under_way->client;
            answers += asked ? 1 : 0;
            workspace->asked = workspace->asked || asked;
            qCDebug(service_log) << (asked             ? "answered"
                                     : job.keep_report ? "prepared"
                                                       : "warmed up on")
                                 << job.file << "in" << seconds << "s";
            close_unless_kept(workspace, job);
            const QByteArray reply = QJsonDocument(report).toJson(QJsonDocument::Indented);
            if (job.keep_report && under_way)
                prepared_reports.keep({job.key, job.file, job.text, reply, under_way->generation});
            // A server grown too large is dropped before the next job is sent to it.
            check_memory(workspace);
            answer(job.key, reply);
        });
}

// A document stays open in the language server only while its text comes with every question:
// the editor's own file, and files an editor hands over ahead of its passes. Any other file asked
// about (from a shell, say) is closed again once answered, so that the language server reads its
// later edits from disk, as it does for every module it imports.
void AnalyzerService::close_unless_kept(Workspace *workspace, const Job &job)
{
    if (job.keep_report || QFileInfo(job.file).fileName() == QLatin1String(editor_file) ||
        !workspace->open_versions.contains(job.file))
        return;
    workspace->open_versions.remove(job.file);
    workspace->server->notify(
        QStringLiteral("textDocument/didClose"),
        QJsonObject{{QStringLiteral("textDocument"),
                     QJsonObject{{QStringLiteral("uri"), uri_of(job.file)}}}});
}

// Ends the job under way for `key`, answering its client with `reply` (a warm-up has none).
void AnalyzerService::answer(QString key, const QByteArray &reply)
{
    const auto found = under_way.find(key);
    if (found != under_way.end()) {
        const QPointer<QLocalSocket> client = found->second.job.client;
        if (client) {
            QuestionReader::answer(client, reply);
            idle_timer.start();
        }
        // Perhaps from within its own signal.
        found->second.watchdog->stop();
        found->second.watchdog->deleteLater();
        under_way.erase(found);
    }
    start_next();
}

void AnalyzerService::fail(QString key, const QString &reason)
{
    qCWarning(service_log) << "a pass failed:" << reason;
    if (job_under_way(key)) {
        if (Workspace *workspace = running(key))
            drop(workspace);
        for (const auto &workspace : workspaces) { // one that has ended already
            if (workspace->key == key) {
                drop(workspace.get());
                break;
            }
        }
    }
    answer(key, QJsonDocument(QJsonObject{{QStringLiteral("error"), reason}}).toJson());
}

void AnalyzerService::drop(Workspace *workspace)
{
    qCDebug(service_log) << "stopping the language server for" << workspace->root;
    if (workspace->server) {
        workspace->server->stop(); // waits for the process to end, before its folder goes
        workspace->server->deleteLater();
    }
    const auto found =
        std::find_if(workspaces.begin(), workspaces.end(),
                     [workspace](const auto &one) { return one.get() == workspace; });
    if (found != workspaces.end())
        workspaces.erase(found);
}

// Has the kernel tell of changes in the folders of what the language server has read. Only a
// way to be early: every answer is checked against what was read all the same.
void AnalyzerService::watch_what_was_read(Workspace *workspace)
{
    QStringList folders = workspace->freshness.record().folders();
    const QStringList watched = workspace->watcher->directories();
    folders.erase(std::remove_if(folders.begin(), folders.end(),
                                 [&watched](const QString &folder) {
                                     return watched.contains(folder) || !QFileInfo(folder).isDir();
                                 }),
                  folders.end());
    if (folders.isEmpty())
        return;
    const QStringList failed = workspace->watcher->addPaths(folders);
    if (!failed.isEmpty())
        qCDebug(service_log) << "cannot watch" << failed.size()
                             << "folder(s); they are looked at before each answer only";
}

// After a change in a watched folder, while the language server has nothing to do: what changed
// is announced at once, or, when it needs a new language server, one is warmed up for the next
// question.
void AnalyzerService::look_ahead(Workspace *workspace)
{
    if (job_under_way(workspace->key)) {
        workspace->look_again.start(); // after the job under way
        return;
    }
    if (!workspace->server || !workspace->server->is_running() || workspace->needs_new_server)
        return;
    if (refresh_workspace(workspace) || !workspace->needs_new_server)
        return;
    qCDebug(service_log) << "warming up a new language server for" << workspace->root;
    const QString root = workspace->root;
    const QString file = workspace->last_file.isEmpty()
                             ? QDir(root).filePath(QLatin1String(editor_file))
                             : workspace->last_file;
    const QJsonObject environment = workspace->environment;
    drop(workspace);
    warm_up(root, file, environment);
}

// Drops the language server `in_use` when it has grown past the limit, and else the least
// recently used others while all of them together are past it.
void AnalyzerService::check_memory(Workspace *in_use)
{
    const auto resident = [](const Workspace *workspace) {
        return qMax<qint64>(0, ProcessMemory::resident_kib(workspace->server->process_id()));
    };
    if (resident(in_use) > settings.memory_limit_kib) {
        qCWarning(service_log) << "the language server grew to" << resident(in_use) << "KiB";
        drop(in_use);
        return;
    }
    for (;;) {
        qint64 total = 0;
        Workspace *oldest = nullptr;
        for (const auto &workspace : workspaces) {
            total += resident(workspace.get());
            if (workspace.get() != in_use && !job_under_way(workspace->key) &&
                (!oldest || workspace->used_ms < oldest->used_ms))
                oldest = workspace.get();
        }
        if (total <= settings.memory_limit_kib || !oldest)
            return;
        qCDebug(service_log) << "language servers use" << total << "KiB: stopping the one for"
                             << oldest->root;
        drop(oldest);
    }
}

QJsonObject AnalyzerService::status() const
{
    const Workspace *last = most_recently_used();
    const qint64 server_pid = last ? last->server->process_id() : 0;
    qint64 resident =
        qMax<qint64>(0, ProcessMemory::resident_kib(QCoreApplication::applicationPid()));
    for (const auto &workspace : workspaces)
        resident += qMax<qint64>(0, ProcessMemory::resident_kib(workspace->server->process_id()));
    return {
        {QStringLiteral("answers"), answers},
        {QStringLiteral("busy"), !under_way.empty() || !queue.isEmpty()},
        {QStringLiteral("clients"), int(clients.size())},
        {QStringLiteral("prepared"), int(prepared_reports.size())},
        {QStringLiteral("prepared_answers"), prepared_answers},
        {QStringLiteral("language_servers"), language_servers_started},
        {QStringLiteral("language_servers_running"), int(workspaces.size())},
        {QStringLiteral("root"), last ? last->root : QString()},
        {QStringLiteral("service_pid"), QCoreApplication::applicationPid()},
        {QStringLiteral("language_server_pid"), server_pid},
        {QStringLiteral("resident_kib"), resident},
    };
}
