#include "analyzer/analyzerservice.h"

#include "analyzer/analysisenvironment.h"
#include "analyzer/analyzerlog.h"
#include "analyzer/clireport.h"
#include "analyzer/lspmessages.h"
#include "analyzer/processmemory.h"
#include "analyzer/regularfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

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

static QByteArray compact(const QJsonObject &answer)
{
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

static QByteArray error_answer(const QString &reason)
{
    return compact({{QLatin1String(AnalysisProtocol::Answer::error), reason}});
}

static BackgroundCheck::Settings check_settings_of(const AnalyzerService::Settings &settings)
{
    BackgroundCheck::Settings check = settings.background_check;
    check.enabled = check.enabled && !check.program.isEmpty();
    return check;
}

AnalyzerService::AnalyzerService(Settings given, QObject *parent)
    : QObject(parent), settings(std::move(given)),
      own_environment(AnalysisEnvironment::of_this_process()), reader(settings.questions),
      clients(settings.client_check_ms, settings.last_client_grace_ms),
      pool(settings.pool, [this](const QString &key) { return bool(jobs.under_way(key)); }),
      jobs({[this](const QString &key) { return bool(pool.running(key)); },
            [this] { return pool.has_room(); }, [this](Job *job) { run(job); },
            settings.request_timeout_ms}),
      checks(
          check_settings_of(settings), [this](const QString &key) { return jobs.busy(key); },
          [this](const BackgroundCheck::Answer &answer) { return answer_still_holds(answer); })
{
    setup_pool();
    setup_reader();
    setup_checks();
    cold_analysis_ms = settings.cold_analysis_ms;
}

AnalyzerService::~AnalyzerService() = default;

void AnalyzerService::setup_pool()
{
    connect(&pool, &ServerPool::failed, this, [this](Workspace *failed, const QString &reason) {
        if (jobs.under_way(failed->key)) {
            fail(failed->key, reason);
            return;
        }
        trust.note_failed(failed->key, failed->warm);
        pool.drop(failed);
    });
    connect(&pool, &ServerPool::changed, this, &AnalyzerService::look_ahead);
    connect(&pool, &ServerPool::cannot_write, this,
            [this](const QString &why) { trust.note_unwritable(why); });
    connect(&jobs, &JobScheduler::overdue, this, [this](const QString &key) {
        fail(key, QStringLiteral("the language server gave no answer in time"));
    });
    rest_timer.setInterval(std::max(1000, settings.rest_after_ms / 6));
    connect(&rest_timer, &QTimer::timeout, this, [this] { pool.rest(settings.rest_after_ms); });
    rest_timer.start();
}

void AnalyzerService::setup_reader()
{
    connect(&reader, &QuestionReader::asked, this, &AnalyzerService::handle);
    connect(&reader, &QuestionReader::stopped_listening, this, &AnalyzerService::finished);
    idle_timer.setSingleShot(true);
    idle_timer.setInterval(settings.idle_ms);
    connect(&idle_timer, &QTimer::timeout, this, &AnalyzerService::finished);
    idle_timer.start();
    connect(&clients, &ClientWatch::all_ended, this, &AnalyzerService::finished);
}

void AnalyzerService::setup_checks()
{
    connect(&checks, &BackgroundCheck::differs, this, &AnalyzerService::replace_stale_server);
    connect(&checks, &BackgroundCheck::agrees, this,
            [this](const QString &key) { trust.note_checked(key, true); });
}

bool AnalyzerService::listen(const QString &server_name, QString *error)
{
    return reader.listen(server_name, error);
}

Job AnalyzerService::make_job(Job::Kind kind, QLocalSocket *socket, const QString &root,
                              const QString &file, const QString &text,
                              const QJsonObject &environment) const
{
    Job job;
    job.kind = kind;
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
    const bool exists = QFileInfo::exists(file) || QFileInfo(file).isSymLink();
    const std::optional<QByteArray> source =
        exists ? RegularFile::read(file, max_source_bytes) : QByteArray(warm_up_sample);
    if (!source) {
        qCWarning(service_log) << "no warm-up on" << file << ": not a readable regular file";
        return;
    }
    // The language server's code gets faster over its first few analyses as it is compiled;
    // those are better spent now than on the user's first passes.
    Job job =
        make_job(Job::Kind::WarmUp, nullptr, root, file, QString::fromUtf8(*source), environment);
    for (int round = 0; round < warm_up_rounds; ++round) {
        jobs.add(job);
        job.text += QLatin1Char('\n');
    }
    jobs.start_next();
    checks.hold(jobs.busy());
}

void AnalyzerService::prepare(const QString &root, const QString &file, const QString &text,
                              const QJsonObject &environment)
{
    const Job job = make_job(Job::Kind::Prepare, nullptr, root, file, text, environment);
    const PreparedReports::Report *kept = prepared_reports.find(job.key, file, text);
    Workspace *workspace = kept ? pool.running(job.key) : nullptr;
    if (workspace && refresh_workspace(workspace) && !workspace->needs_new_server &&
        kept->generation == workspace->generation)
        return; // prepared already, and nothing has changed since
    jobs.add(job);
    jobs.start_next();
    checks.hold(jobs.busy());
}

void AnalyzerService::handle(QLocalSocket *socket, const ServiceRequest &request)
{
    if (request.client_pid > 0)
        clients.add(request.client_pid);
    if (answered_at_once(socket, request))
        return;
    // Only a client's work keeps the service: not a status, nor its own warm-ups and looks ahead.
    idle_timer.start();
    const Job asked = make_job(Job::Kind::Question, socket, request.root, request.file,
                               request.text, request.environment);
    checks.note_activity(asked.key);
    if (request.kind == ServiceRequest::Question) {
        ask(socket, request);
        return;
    }
    QuestionReader::answer(socket,
                           compact({{QLatin1String(AnalysisProtocol::Answer::queued), true}}));
    if (request.kind == ServiceRequest::Prepare)
        prepare(request.root, request.file, request.text, request.environment);
    else if (!request.if_needed || !(pool.running(asked.key) || jobs.busy(asked.key)))
        warm_up(request.root, request.file, request.environment);
}

// Answers what needs no language server: stop, status, and requests that are no work.
bool AnalyzerService::answered_at_once(QLocalSocket *socket, const ServiceRequest &request)
{
    switch (request.kind) {
    case ServiceRequest::Stop:
        qCDebug(service_log) << "asked to stop";
        QuestionReader::answer(socket,
                               compact({{QLatin1String(AnalysisProtocol::Answer::stopped), true}}));
        emit finished();
        return true;
    case ServiceRequest::Status:
        QuestionReader::answer(socket, compact(status()));
        return true;
    case ServiceRequest::NotAQuestion:
        idle_timer.start();
        QuestionReader::answer(socket, error_answer(QStringLiteral("not a question")));
        return true;
    case ServiceRequest::TooLarge:
        idle_timer.start();
        qCDebug(service_log) << "refusing a text of" << request.text.size() << "characters";
        QuestionReader::answer(
            socket,
            error_answer(QStringLiteral("the text is larger than the service analyses (%1 MiB)")
                             .arg(max_source_bytes / (qint64(1024) * 1024))));
        return true;
    default:
        return false;
    }
}

void AnalyzerService::ask(QLocalSocket *socket, const ServiceRequest &request)
{
    Job question = make_job(Job::Kind::Question, socket, request.root, request.file, request.text,
                            request.environment);
    question.process_environment = request.process_environment;
    pool.note_question(question.key);
    if (trust.distrusted(question.key)) {
        qCDebug(service_log) << "the command line answers for" << request.root;
        QuestionReader::answer(socket, cold_answer());
        return;
    }
    if (answer_from_prepared(socket, question))
        return;
    if (warming_up_longer_than_command_line(question.key)) {
        qCDebug(service_log) << "the language server for" << request.root
                             << "is still warming up: the command line answers";
        QuestionReader::answer(socket, cold_answer());
        return;
    }
    if (take_over_prepared(socket, question))
        return;
    jobs.add(question);
    jobs.start_next();
    checks.hold(jobs.busy());
}

// Answers `question` with the report made ahead for its very text, when it still holds: the one
// look at freshness of such a question.
bool AnalyzerService::answer_from_prepared(QLocalSocket *socket, const Job &question)
{
    const PreparedReports::Report *prepared =
        prepared_reports.find(question.key, question.file, question.text);
    Workspace *workspace = prepared ? pool.running(question.key) : nullptr;
    if (!workspace || !refresh_workspace(workspace) || workspace->needs_new_server ||
        prepared->generation != workspace->generation)
        return false;
    qCDebug(service_log) << "answered" << question.file << "with the report prepared for it";
    workspace->asked = true;
    workspace->used_ms = QDateTime::currentMSecsSinceEpoch();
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

// Lets `question` take over the preparation of its very text, under way or waiting, so that it is
// answered as soon as that ends (whose look at freshness at its end holds for the question too).
bool AnalyzerService::take_over_prepared(QLocalSocket *socket, const Job &question)
{
    Job *job = jobs.under_way(question.key);
    if (!job || job->kind != Job::Kind::Prepare || job->client || job->file != question.file ||
        job->text != question.text)
        job = jobs.waiting_preparation(question.key, question.file, question.text);
    if (!job)
        return false;
    qCDebug(service_log) << "a question takes over the preparation of its text";
    job->client = socket;
    job->process_environment = question.process_environment;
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

// The scheduler's start of a job: on its language server when one runs and holds, else on a new
// one where that is worth it, else answered at once.
void AnalyzerService::run(Job *job)
{
    if (start_on_server(job))
        return;
    const QString key = job->key;
    // Work that answers nobody is not worth a language server for a folder that has gone (the
    // editor that asked for it closed with its folder, say). A fresh language server takes longer
    // than the command line for its first analysis: a question is told to ask the command line.
    QString why;
    if (job->kind == Job::Kind::Question)
        why = QStringLiteral("no language server is ready: the command line answers");
    else if (!QFileInfo(job->root).isDir())
        why = QStringLiteral("it is not a folder");
    else if (!trust.may_start(key))
        why = QStringLiteral("none may start for now");
    else if (!pool.worth_starting_for(key))
        why = QStringLiteral("the ones running are asked again sooner");
    if (why.isEmpty()) {
        start_language_server(job);
        return;
    }
    qCDebug(service_log).noquote() << "no language server for" << job->root << ":" << why;
    finish_job(key, job->kind == Job::Kind::Question ? cold_answer() : QByteArray());
}

// Starts `job` on the language server that runs for it, after the look at freshness of its start;
// false when there is none, or none that holds (it is then dropped).
bool AnalyzerService::start_on_server(Job *job)
{
    Workspace *workspace = pool.running(job->key);
    if (!workspace)
        return false;
    workspace->used_ms = QDateTime::currentMSecsSinceEpoch();
    // Its text counts in the look at what the language server read, before it is handed over.
    workspace->freshness.note_text(job->file, job->text);
    refresh_workspace(workspace);
    if (workspace->needs_new_server) {
        pool.drop(workspace);
        return false;
    }
    job->generation = workspace->generation;
    analyze(workspace, *job);
    return true;
}

void AnalyzerService::start_language_server(Job *job)
{
    Workspace *workspace = pool.add(job->key, job->root, job->environment);
    if (!workspace) { // every one at work (the scheduler lets such work wait for room)
        qCDebug(service_log) << "no room for a language server for" << job->root;
        finish_job(job->key, {});
        return;
    }
    job->generation = workspace->generation;
    jobs.set_time_limit(job->key, workspace->bound.for_initialize());
    pool.launch(workspace, [this, key = job->key](Workspace *started, const QString &error) {
        const Job *under_way = jobs.under_way(key);
        if (!error.isEmpty())
            fail(started->key, error);
        else if (under_way)
            analyze(started, *under_way);
    });
}

// Looks again at everything the language server of `workspace` has read (and at the
// configuration): a module of its own root that changed, appeared or went is announced to it,
// anything else that changed needs a new language server. Either gives the workspace a new
// generation. Returns whether everything is as the language server found it.
bool AnalyzerService::refresh_workspace(Workspace *workspace)
{
    QElapsedTimer look;
    look.start();
    const Freshness::Decision decision =
        workspace->freshness.look_again(workspace->documents.paths());
    qCDebug(service_log) << "looked at" << workspace->freshness.record().size() << "paths read in"
                         << look.nsecsElapsed() / 1e6 << "ms";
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

// Tells the language server about modules of its root changed, added or removed on disk (not
// those it has open: their text comes with the questions).
void AnalyzerService::announce(Workspace *workspace, const QList<Freshness::ModuleChange> &changes)
{
    LspMessages::DidChangeWatchedFiles events;
    for (const Freshness::ModuleChange &change : changes) {
        if (!workspace->documents.is_open(change.path))
            events.changes.append({LanguageServerClient::uri_of(change.path), int(change.type)});
    }
    if (events.changes.isEmpty())
        return;
    qCDebug(service_log) << "announcing" << events.changes.size()
                         << "module(s) changed, added or removed";
    workspace->server->notify(QLatin1String(LspMessages::DidChangeWatchedFiles::method),
                              events.params());
}

void AnalyzerService::analyze(Workspace *workspace, const Job &job, int round)
{
    LanguageServerClient *server = workspace->server;
    workspace->freshness.note_text(job.file, job.text);
    workspace->documents.hand_over(job.file, job.text);
    jobs.set_time_limit(job.key, workspace->bound.for_analysis(job.text.size()));
    const LspMessages::DocumentDiagnostic asked{LanguageServerClient::uri_of(job.file)};
    const qint64 asked_ms = QDateTime::currentMSecsSinceEpoch();
    server->request(QLatin1String(LspMessages::DocumentDiagnostic::method), asked.params(),
                    [this, server, key = job.key, round, asked_ms](const QJsonValue &result,
                                                                   const QString &error) {
                        last_check_ms = QDateTime::currentMSecsSinceEpoch() - asked_ms;
                        analysis_done(server, key, round, result, error);
                    });
}

// The end of an analysis: its report is read, what it read is looked at again (the second look of
// its job), and the report is given, or the analysis made again.
void AnalyzerService::analysis_done(LanguageServerClient *server, const QString &key, int round,
                                    const QJsonValue &result, const QString &error)
{
    Workspace *workspace = pool.of(server);
    Job *job = jobs.under_way(key);
    if (!workspace || !job)
        return;
    QString malformed;
    const std::optional<LspMessages::DocumentDiagnostic::Report> report =
        error.isEmpty() ? LspMessages::DocumentDiagnostic::Report::read(result, &malformed)
                        : std::nullopt;
    if (!report) {
        fail(key, error.isEmpty() ? malformed : error);
        return;
    }
    // What the analysis read must still be there as it read it.
    if (!refresh_workspace(workspace)) {
        if (!workspace->needs_new_server && round < max_rounds) {
            analyze(workspace, *job, round + 1);
            return;
        }
        qCDebug(service_log) << "what the analysis read has changed meanwhile";
        pool.drop(workspace);
        finish_job(key, job->client ? cold_answer() : QByteArray());
        return;
    }
    give_report(workspace, job, report->items);
}

void AnalyzerService::give_report(Workspace *workspace, Job *job, const QJsonArray &items)
{
    job->generation = workspace->generation;
    workspace->last_file = job->file;
    pool.watch_what_was_read(workspace);
    const qint64 took_ms = QDateTime::currentMSecsSinceEpoch() - job->started_ms;
    last_job_ms = took_ms;
    workspace->bound.analysed(took_ms, job->text.size());
    trust.note_answered(job->key);
    const QJsonObject report =
        CliReport::from_language_server(items, job->file, settings.version, took_ms / 1000.0);
    if (!workspace->warm) {
        workspace->warm = true;
        cold_analysis_ms = int(QDateTime::currentMSecsSinceEpoch() - workspace->started_ms);
    }
    const bool asked = bool(job->client);
    if (asked) {
        ++answers;
        prepared_answers += job->kind == Job::Kind::Prepare ? 1 : 0; // taken over, now answered
        workspace->asked = true;
        note_checked_answer(*job, report[QLatin1String("generalDiagnostics")].toArray(),
                            job->generation);
    }
    qCDebug(service_log) << (asked                             ? "answered"
                             : job->kind == Job::Kind::Prepare ? "prepared"
                                                               : "warmed up on")
                         << job->file << "in" << took_ms / 1000.0
                         << "s, the language server's check" << last_check_ms / 1000.0 << "s of it";
    workspace->documents.answered(job->file, job->kind == Job::Kind::Prepare);
    const QByteArray reply = QJsonDocument(report).toJson(QJsonDocument::Indented);
    if (job->kind == Job::Kind::Prepare)
        prepared_reports.keep({job->key, job->file, job->text, reply, job->generation});
    // A server grown too large is dropped before the next job is sent to it.
    pool.check_memory(workspace);
    finish_job(job->key, reply);
}

// Ends the job under way for `key`, answering its client with `reply` (nobody waits for a warm-up),
// and starts what comes next. `key` is a copy: callers pass a workspace's own key, and the
// workspace may go meanwhile.
void AnalyzerService::finish_job(QString key, // NOLINT(performance-unnecessary-value-param)
                                 const QByteArray &reply)
{
    const std::optional<Job> done = jobs.finish(key);
    if (done && done->client) {
        QuestionReader::answer(done->client, reply);
        idle_timer.start();
    }
    jobs.start_next();
    checks.hold(jobs.busy());
}

// `key` is a copy, as for finish_job(): dropping the workspace drops its key.
void AnalyzerService::fail(QString key, // NOLINT(performance-unnecessary-value-param)
                           const QString &reason)
{
    qCWarning(service_log) << "a pass failed:" << reason;
    bool had_answered = false;
    if (jobs.under_way(key)) {
        for (Workspace *workspace = pool.find(key); workspace; workspace = pool.find(key)) {
            had_answered = had_answered || workspace->warm;
            pool.drop(workspace);
        }
    }
    trust.note_failed(key, had_answered);
    finish_job(key, error_answer(reason));
}

// After a change in a watched folder, while the language server has nothing to do: what changed
// is announced at once, or, when it needs a new language server, one is warmed up for the next
// question.
void AnalyzerService::look_ahead(Workspace *workspace)
{
    if (jobs.under_way(workspace->key)) {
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
                             ? QDir(root).filePath(QLatin1String(AnalysisProtocol::scratch_file))
                             : workspace->last_file;
    const QJsonObject environment = workspace->environment;
    pool.drop(workspace);
    warm_up(root, file, environment);
}

QByteArray AnalyzerService::cold_answer()
{
    QJsonObject cold{{QLatin1String(AnalysisProtocol::Answer::cold), true}};
    if (const std::optional<QString> notice = trust.notice())
        cold.insert(QLatin1String(AnalysisProtocol::Answer::notice), *notice);
    return compact(cold);
}

void AnalyzerService::note_checked_answer(const Job &job, const QJsonArray &diagnostics,
                                          int generation)
{
    checks.note_answer({job.key, job.root, job.file, job.text, job.environment,
                        job.process_environment, diagnostics, generation});
}

// Whether what `answer` was made from is as it was: its language server runs, and nothing it read
// has changed since, that the service can see.
bool AnalyzerService::answer_still_holds(const BackgroundCheck::Answer &answer)
{
    Workspace *workspace = pool.running(answer.key);
    return workspace && refresh_workspace(workspace) && !workspace->needs_new_server &&
           workspace->generation == answer.generation;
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
        if (jobs.under_way(answer.key))
            workspace->needs_new_server = true; // dropped before its next job
        else
            pool.drop(workspace);
    }
    checks.forget(answer.key);
    trust.note_checked(answer.key, false);
}

// Answers given (and how many of them were prepared), language servers started and running, the
// root of the one used last, whether a question or a warm-up is under way or waiting ("busy"), how
// many client processes use it and reports it keeps, the process ids and the resident memory in
// KiB of service and language servers together, how long the last job took and its language
// server's check of it, why no language server can run ("problem", empty when one can), and what
// the background checks have done.
QJsonObject AnalyzerService::status() const
{
    const Workspace *last = pool.most_recently_used();
    const qint64 server_pid = last && last->server ? last->server->process_id() : 0;
    const qint64 resident =
        qMax<qint64>(0, ProcessMemory::resident_kib(QCoreApplication::applicationPid())) +
        pool.resident_kib();
    const BackgroundCheck::Settings &check = checks.settings();
    return {
        {QStringLiteral("answers"), answers},
        {QStringLiteral("busy"), jobs.busy()},
        {QStringLiteral("clients"), clients.size()},
        {QStringLiteral("prepared"), int(prepared_reports.size())},
        {QStringLiteral("prepared_answers"), prepared_answers},
        {QStringLiteral("language_servers"), pool.started()},
        {QStringLiteral("language_servers_running"), pool.size()},
        {QStringLiteral("root"), last ? last->root : QString()},
        {QStringLiteral("service_pid"), QCoreApplication::applicationPid()},
        {QStringLiteral("language_server_pid"), server_pid},
        {QStringLiteral("resident_kib"), resident},
        {QStringLiteral("last_job_ms"), last_job_ms},
        {QStringLiteral("last_check_ms"), last_check_ms},
        {QStringLiteral("problem"), trust.problem()},
        {QStringLiteral("background_checks_started"), checks.started()},
        {QStringLiteral("background_check_running"), checks.running()},
        {QStringLiteral("background_checks"), checks.checks()},
        {QStringLiteral("background_differences"), checks.differences()},
        {QStringLiteral("background_check_interval_s"),
         check.enabled ? check.interval_ms / 1000.0 : 0.0},
    };
}
