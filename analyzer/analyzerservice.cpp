#include "analyzer/analyzerservice.h"

#include "analyzer/analysisenvironment.h"
#include "analyzer/analyzerlog.h"
#include "analyzer/clireport.h"
#include "analyzer/processmemory.h"
#include "analyzer/regularfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QScopeGuard>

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

static QuestionReader::Limits limits_of(const AnalyzerService::Settings &settings)
{
    QuestionReader::Limits limits;
    limits.max_connections = settings.max_connections;
    limits.question_timeout_ms = settings.question_timeout_ms;
    limits.max_question_bytes = settings.max_question_bytes;
    limits.max_text_bytes = AnalyzerService::max_source_bytes;
    return limits;
}

static BackgroundCheck::Settings check_settings_of(const AnalyzerService::Settings &settings)
{
    BackgroundCheck::Settings check = settings.background_check;
    check.enabled = check.enabled && !check.program.isEmpty();
    return check;
}

static ServerPool::Settings pool_settings_of(const AnalyzerService::Settings &settings)
{
    ServerPool::Settings pool;
    pool.program = settings.language_server;
    pool.arguments = settings.language_server_arguments;
    pool.memory_limit_kib = settings.memory_limit_kib;
    pool.max_language_servers = settings.max_language_servers;
    pool.runtime_folder = settings.runtime_folder;
    return pool;
}

AnalyzerService::AnalyzerService(Settings given, QObject *parent)
    : QObject(parent), settings(std::move(given)),
      own_environment(AnalysisEnvironment::of_this_process()), reader(limits_of(settings)),
      clients(settings.client_check_ms, settings.last_client_grace_ms),
      pool(pool_settings_of(settings),
           [this](const QString &key) { return bool(job_under_way(key)); }),
      checks(
          check_settings_of(settings), [this](const QString &key) { return busy_with_work(key); },
          [this](const BackgroundCheck::Answer &answer) { return answer_still_holds(answer); })
{
    connect(&checks, &BackgroundCheck::differs, this, &AnalyzerService::replace_stale_server);
    connect(&checks, &BackgroundCheck::agrees, this,
            [this](const QString &key) { stale_in_a_row.remove(key); });
    connect(&pool, &ServerPool::failed, this, [this](Workspace *failed, const QString &reason) {
        if (job_under_way(failed->key))
            fail(failed->key, reason);
        else
            pool.drop(failed);
    });
    connect(&pool, &ServerPool::changed, this, &AnalyzerService::look_ahead);
    connect(&pool, &ServerPool::cannot_write, this, &AnalyzerService::note_write_problem);
    connect(&reader, &QuestionReader::asked, this, &AnalyzerService::handle);
    connect(&reader, &QuestionReader::stopped_listening, this, &AnalyzerService::finished);

    idle_timer.setSingleShot(true);
    idle_timer.setInterval(settings.idle_ms);
    connect(&idle_timer, &QTimer::timeout, this, &AnalyzerService::finished);
    idle_timer.start();

    cold_analysis_ms = settings.cold_analysis_ms;
    connect(&clients, &ClientWatch::all_ended, this, &AnalyzerService::finished);
}

AnalyzerService::~AnalyzerService() = default;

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
    workspace->generation = pool.new_generation();
    return false;
}

// A report kept for the very text of `question` that still holds, if any.
const PreparedReports::Report *AnalyzerService::find_prepared(const Job &question)
{
    const PreparedReports::Report *kept =
        prepared_reports.find(question.key, question.file, question.text);
    if (!kept)
        return nullptr;
    Workspace *workspace = pool.running(question.key);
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
    if (Workspace *workspace = pool.running(question.key))
        workspace->asked = true;
    QuestionReader::answer(socket, prepared->report);
    note_checked_answer(
        question,
        QJsonDocument::fromJson(prepared->report)[QLatin1String("generalDiagnostics")].toArray(),
        prepared->generation);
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
    Workspace *workspace = pool.running(question.key);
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
    job->process_environment = question.process_environment;
    job->warm_up = false;
    ++prepared_answers;
    return true;
}

bool AnalyzerService::warming_up_longer_than_command_line(const QString &key) const
{
    const Workspace *workspace = pool.running(key);
    if (!workspace || workspace->warm)
        return false;
    const qint64 ready_ms = workspace->started_ms + cold_analysis_ms;
    return ready_ms - QDateTime::currentMSecsSinceEpoch() > settings.command_line_ms;
}

// Whether a language server for `key` runs, or a job waiting or under way will start one.
bool AnalyzerService::busy_with(const QString &key) const
{
    return pool.running(key) || busy_with_work(key);
}

// Whether work for `key` waits or is under way.
bool AnalyzerService::busy_with_work(const QString &key) const
{
    return job_under_way(key) || std::any_of(queue.cbegin(), queue.cend(),
                                             [&key](const Job &job) { return job.key == key; });
}

// Whether what `answer` was made from is as it was: its language server runs, and nothing it read
// has changed since, that the service can see.
bool AnalyzerService::answer_still_holds(const BackgroundCheck::Answer &answer)
{
    Workspace *workspace = pool.running(answer.key);
    refresh_workspace(workspace);
    return workspace && !workspace->needs_new_server && workspace->generation == answer.generation;
}

void AnalyzerService::note_checked_answer(const Job &job, const QJsonArray &diagnostics,
                                          int generation)
{
    checks.note_answer({job.key, job.root, job.file, job.text, job.environment,
                        job.process_environment, diagnostics, generation});
}

void AnalyzerService::replace_stale_server(const BackgroundCheck::Answer &answer,
                                           const QString &difference)
{
    Workspace *workspace = pool.running(answer.key);
    const QStringList changed =
        workspace ? workspace->freshness.record().changed_since(workspace->started_ms)
                  : QStringList();
    qCWarning(service_log).noquote()
        << "a background check found the warm answer for" << answer.file << "in" << answer.root
        << "no longer the command line's:" << difference
        << "\n  what the language server read that changed since it started:"
        << (changed.isEmpty() ? QStringLiteral("nothing") : changed.join(QLatin1String(", ")));
    if (workspace) {
        if (job_under_way(answer.key))
            workspace->needs_new_server = true; // dropped before its next job
        else
            pool.drop(workspace);
    }
    checks.forget(answer.key);
    if (++stale_in_a_row[answer.key] >= 2) {
        qCWarning(service_log) << "the command line answers for" << answer.root << "for"
                               << distrust_ms / 60000 << "minutes";
        distrusted_until.insert(answer.key, QDateTime::currentMSecsSinceEpoch() + distrust_ms);
        stale_in_a_row.remove(answer.key);
    }
}

bool AnalyzerService::distrusted(const QString &key) const
{
    return distrusted_until.value(key) > QDateTime::currentMSecsSinceEpoch();
}

void AnalyzerService::handle(QLocalSocket *socket, const ServiceRequest &request)
{
    if (request.client_pid > 0)
        clients.add(request.client_pid);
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
             QStringLiteral("the text is larger than the service analyses (%1 MiB)")
                 .arg(max_source_bytes / (qint64(1024) * 1024))}};
        QuestionReader::answer(socket, QJsonDocument(refusal).toJson(QJsonDocument::Compact));
        return;
    }
    Job job = make_job(socket, request.root, request.file, request.text, request.environment);
    job.process_environment = request.process_environment;
    checks.note_activity(job.key);
    if (request.kind == ServiceRequest::WarmUp || request.kind == ServiceRequest::Prepare) {
        QuestionReader::answer(socket, "{\"queued\": true}");
        if (request.kind == ServiceRequest::Prepare)
            prepare(request.root, request.file, request.text, request.environment);
        else if (!request.if_needed || !busy_with(job.key))
            warm_up(request.root, request.file, request.environment);
        return;
    }
    pool.note_question(job.key);
    if (distrusted(job.key)) {
        qCDebug(service_log) << "the command line answers for" << request.root
                             << "since its language servers differed from it";
        QuestionReader::answer(socket, cold_answer());
        return;
    }
    if (answer_from_prepared(socket, job))
        return;
    if (warming_up_longer_than_command_line(job.key)) {
        qCDebug(service_log) << "the language server for" << request.root
                             << "is still warming up: the command line answers";
        QuestionReader::answer(socket, cold_answer());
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
// root never waits for another's. A background check is held while there is any.
void AnalyzerService::start_next()
{
    const auto hold_checks = qScopeGuard(
        [this] { checks.hold(!under_way.empty() || !queue.isEmpty()); });
    for (qsizetype i = 0; i < queue.size();) {
        if (job_under_way(queue.at(i).key)) {
            ++i;
            continue;
        }
        // Work that would start a language server waits while every one that runs is at work and
        // there are as many as may run: one of them makes room once its job is done.
        if (queue.at(i).warm_up && !pool.running(queue.at(i).key) && !pool.has_room()) {
            ++i;
            continue;
        }
        const Job job = queue.takeAt(i);
        const auto waits = [&](const std::function<bool(const Job &)> &what) {
            return std::any_of(queue.cbegin(), queue.cend(),
                               [&](const Job &next) { return next.key == job.key && what(next); });
        };
        // A warm-up is pointless once real questions wait, and so is a warm-up round on a
        // sample once the editor's own text waits to be prepared. A question whose launcher has
        // gone (stopped by its window) answers nobody, and keeps nothing.
        if (job.warm_up &&
            (waits([](const Job &next) { return !next.warm_up; }) ||
             (!job.keep_report && waits([](const Job &next) { return next.keep_report; }))))
            continue;
        if (!job.warm_up && !job.keep_report && !job.client)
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
    if (Workspace *workspace = pool.running(job.key)) {
        workspace->used_ms = QDateTime::currentMSecsSinceEpoch();
        // Its text counts in the look at what the language server read, before it is handed over.
        workspace->freshness.note_text(job.file, job.text);
        refresh_workspace(workspace);
        if (!workspace->needs_new_server) {
            job_under_way(job.key)->generation = workspace->generation;
            analyze(workspace, job);
            return;
        }
        pool.drop(workspace);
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
        answer(job.key, cold_answer());
        return;
    }
    // While the service's folder cannot hold what a language server reads, none is started; nor
    // while the command line answers for the key.
    if (write_problem_holds() || distrusted(job.key)) {
        qCDebug(service_log) << "no language server for" << job.root << "for now";
        answer(job.key, {});
        return;
    }
    // A server started now would stop one whose question comes sooner, to be stopped in turn
    // before its own (more roots in use than servers are kept): the command line answers them.
    if (!pool.worth_starting_for(job.key)) {
        qCDebug(service_log) << "no language server for" << job.root
                             << ": the ones running are asked again sooner";
        answer(job.key, {});
        return;
    }
    start_language_server(job);
}

// Tells the language server about modules of its root changed, added or removed on disk (not
// those it has open: their text comes with the questions).
void AnalyzerService::announce(Workspace *workspace, const QList<Freshness::ModuleChange> &changes)
{
    QJsonArray events;
    for (const Freshness::ModuleChange &change : changes) {
        if (!workspace->open_versions.contains(change.path))
            events.append(
                QJsonObject{{QStringLiteral("uri"), LanguageServerClient::uri_of(change.path)},
                            {QStringLiteral("type"), int(change.type)}});
    }
    if (events.isEmpty())
        return;
    qCDebug(service_log) << "announcing" << events.size() << "module(s) changed, added or removed";
    workspace->server->notify(QStringLiteral("workspace/didChangeWatchedFiles"),
                              QJsonObject{{QStringLiteral("changes"), events}});
}

void AnalyzerService::start_language_server(const Job &job)
{
    Workspace *workspace = pool.add(job.key, job.root, job.environment);
    if (!workspace) { // every one at work (start_next() lets such work wait for room)
        qCDebug(service_log) << "no room for a language server for" << job.root;
        answer(job.key, {});
        return;
    }
    if (Job *under_way = job_under_way(job.key))
        under_way->generation = workspace->generation;
    pool.launch(workspace, [this, job](Workspace *started, const QString &error) {
        if (!error.isEmpty())
            fail(started->key, error);
        else
            analyze(started, job);
    });
}

void AnalyzerService::analyze(Workspace *workspace, const Job &job, int round)
{
    LanguageServerClient *server = workspace->server;
    const QString uri = LanguageServerClient::uri_of(job.file);
    workspace->freshness.note_text(job.file, job.text);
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
            Workspace *workspace = pool.of(server);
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
                pool.drop(workspace);
                answer(job.key, under_way && under_way->client ? cold_answer() : QByteArray());
                return;
            }
            if (under_way)
                under_way->generation = workspace->generation;
            workspace->last_file = job.file;
            pool.watch_what_was_read(workspace);
            const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
            const qint64 started_ms = under_way ? this->under_way.at(job.key).started_ms : now_ms;
            const double seconds = (now_ms - started_ms) / 1000.0;
            const QJsonObject report = CliReport::from_language_server(
                result[QLatin1String("items")].toArray(), job.file, settings.version, seconds);
            if (!workspace->warm) {
                workspace->warm = true;
                write_problem.clear(); // a language server runs with its record again
                cold_analysis_ms = int(QDateTime::currentMSecsSinceEpoch() - workspace->started_ms);
            }
            const bool asked = under_way && under_way->client;
            answers += asked ? 1 : 0;
            if (asked)
                note_checked_answer(*under_way,
                                    report[QLatin1String("generalDiagnostics")].toArray(),
                                    under_way->generation);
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
            pool.check_memory(workspace);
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
    workspace->server->notify(QStringLiteral("textDocument/didClose"),
                              QJsonObject{{QStringLiteral("textDocument"),
                                           QJsonObject{{QStringLiteral("uri"),
                                                        LanguageServerClient::uri_of(job.file)}}}});
}

// Ends the job under way for `key`, answering its client with `reply` (a warm-up has none).
// `key` is a copy: callers pass a workspace's own key, and the workspace may go meanwhile.
void AnalyzerService::answer(QString key, // NOLINT(performance-unnecessary-value-param)
                             const QByteArray &reply)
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

// `key` is a copy, as for answer(): dropping the workspace drops its key.
void AnalyzerService::fail(QString key, // NOLINT(performance-unnecessary-value-param)
                           const QString &reason)
{
    qCWarning(service_log) << "a pass failed:" << reason;
    if (job_under_way(key)) {
        if (Workspace *workspace = pool.running(key))
            pool.drop(workspace);
        if (Workspace *workspace = pool.find(key)) // one that has ended already
            pool.drop(workspace);
    }
    answer(key, QJsonDocument(QJsonObject{{QStringLiteral("error"), reason}}).toJson());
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
    pool.drop(workspace);
    warm_up(root, file, environment);
}

void AnalyzerService::note_write_problem(const QString &why)
{
    qCWarning(service_log) << "no language server for now:" << why;
    if (write_problem.isEmpty())
        write_problem_told = false; // a new problem, to be told
    write_problem = why;
    write_problem_ms = QDateTime::currentMSecsSinceEpoch();
}

bool AnalyzerService::write_problem_holds() const
{
    return !write_problem.isEmpty() &&
           QDateTime::currentMSecsSinceEpoch() - write_problem_ms < write_retry_ms;
}

QByteArray AnalyzerService::cold_answer()
{
    QJsonObject cold{{QStringLiteral("cold"), true}};
    if (!write_problem.isEmpty() && !write_problem_told) {
        write_problem_told = true;
        cold.insert(QStringLiteral("notice"),
                    QStringLiteral("warm checks are off: %1; the command line answers each check "
                                   "until a language server can run with its record again")
                        .arg(write_problem));
    }
    return QJsonDocument(cold).toJson(QJsonDocument::Compact);
}

QJsonObject AnalyzerService::status() const
{
    const Workspace *last = pool.most_recently_used();
    const qint64 server_pid = last ? last->server->process_id() : 0;
    const qint64 resident =
        qMax<qint64>(0, ProcessMemory::resident_kib(QCoreApplication::applicationPid())) +
        pool.resident_kib();
    return {
        {QStringLiteral("answers"), answers},
        {QStringLiteral("busy"), !under_way.empty() || !queue.isEmpty()},
        {QStringLiteral("clients"), clients.size()},
        {QStringLiteral("prepared"), int(prepared_reports.size())},
        {QStringLiteral("prepared_answers"), prepared_answers},
        {QStringLiteral("language_servers"), pool.started()},
        {QStringLiteral("language_servers_running"), pool.size()},
        {QStringLiteral("root"), last ? last->root : QString()},
        {QStringLiteral("service_pid"), QCoreApplication::applicationPid()},
        {QStringLiteral("language_server_pid"), server_pid},
        {QStringLiteral("resident_kib"), resident},
        {QStringLiteral("problem"), write_problem},
        {QStringLiteral("background_checks_started"), checks.started()},
        {QStringLiteral("background_check_running"), checks.running()},
        {QStringLiteral("background_checks"), checks.checks()},
        {QStringLiteral("background_differences"), checks.differences()},
        {QStringLiteral("background_check_interval_s"),
         checks.settings().enabled ? checks.settings().interval_ms / 1000.0 : 0.0},
    };
}
