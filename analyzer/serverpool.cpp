#include "analyzer/serverpool.h"

#include "analyzer/analysisenvironment.h"
#include "analyzer/analyzerlog.h"
#include "analyzer/lspmessages.h"
#include "analyzer/processmemory.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>

// A value in NODE_OPTIONS, quoted: Node.js takes a backslash in quotes as an escape, so a Windows
// path is written with its backslashes (and any quote) escaped.
static QString node_option_value(const QString &value)
{
    QString escaped = value;
    // Backslashes go first: a"b must end as a\"b, while the other order would double the backslash
    // just added and let the quote close the value early.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

static QJsonObject initialize_params(const QString &root)
{
    const QString uri = LanguageServerClient::uri_of(root);
    return LspMessages::Initialize{qint64(QCoreApplication::applicationPid()), uri, root}.params();
}

// Writes the module that collects the language server's garbage once it is quiet (a resource)
// into `folder`; its path, or an empty string (the server then runs without it).
static QString write_idle_collection(const QString &folder)
{
    QFile script(QStringLiteral(":/analyzer/idle-collection.js"));
    const QString path = QDir(folder).filePath(QStringLiteral("idle-collection.js"));
    QFile written(path);
    if (!script.open(QIODevice::ReadOnly) || !written.open(QIODevice::WriteOnly))
        return {};
    const QByteArray content = script.readAll();
    return written.write(content) == content.size() ? path : QString();
}

static qint64 resident_kib_of(const ServerPool::Workspace *workspace)
{
    if (!workspace->server)
        return 0; // not launched yet
    return qMax<qint64>(0, ProcessMemory::resident_kib(workspace->server->process_id()));
}

ServerPool::ServerPool(Settings given, std::function<bool(const QString &)> at_work_given,
                       QObject *parent)
    : QObject(parent), settings(std::move(given)), at_work(std::move(at_work_given))
{}

QString ServerPool::runtime_folder() const
{
    return settings.runtime_folder.isEmpty() ? QDir::tempPath() : settings.runtime_folder;
}

ServerPool::~ServerPool()
{
    while (!workspaces.empty())
        drop(workspaces.front().get());
    // Their processes end before their folders go.
    const std::vector<Retiring> ending = std::exchange(retiring, {});
    for (const Retiring &one : ending) {
        one.server->disconnect(this);
        delete one.server;
    }
}

// The running language server for `key`, if any.
ServerPool::Workspace *ServerPool::running(const QString &key) const
{
    for (const auto &workspace : workspaces) {
        // An ended server is passed over and the search goes on, so a later workspace with the
        // same key can still be found.
        if (workspace->key == key && workspace->server && workspace->server->is_running())
            return workspace.get();
    }
    return nullptr;
}

ServerPool::Workspace *ServerPool::find(const QString &key) const
{
    for (const auto &workspace : workspaces) {
        if (workspace->key == key)
            return workspace.get();
    }
    return nullptr;
}

// Compares the pointer without following it, so a late callback may ask about a server whose
// workspace was dropped, and gets null.
ServerPool::Workspace *ServerPool::of(const LanguageServerClient *server) const
{
    for (const auto &workspace : workspaces) {
        if (workspace->server == server)
            return workspace.get();
    }
    return nullptr;
}

ServerPool::Workspace *ServerPool::most_recently_used() const
{
    Workspace *last = nullptr;
    for (const auto &workspace : workspaces) {
        // On equal times the workspace added later wins. The result is null only when there are no
        // workspaces.
        if (!last || workspace->used_ms >= last->used_ms)
            last = workspace.get();
    }
    return last;
}

qint64 ServerPool::resident_kib() const
{
    qint64 resident = 0;
    for (const auto &workspace : workspaces)
        resident += resident_kib_of(workspace.get());
    return resident;
}

// The language servers that could make room for another, as the forecast weighs them (and the
// workspaces they are, in the same order): those with no job under way.
QList<QuestionForecast::Server> ServerPool::stoppable(QList<Workspace *> *which) const
{
    QList<QuestionForecast::Server> servers;
    for (const auto &workspace : workspaces) {
        if (at_work(workspace->key))
            continue;
        // Both lists grow in the same pass, so an index the forecast picks in one names the same
        // workspace in the other.
        servers.append({workspace->key, workspace->asked, workspace->used_ms});
        if (which)
            which->append(workspace.get());
    }
    return servers;
}

// A language server whose folder has gone (an editor closed with its folder, say) is of use to
// nobody.
static bool folder_gone(const ServerPool::Workspace *workspace)
{
    return !QFileInfo(workspace->root).isDir();
}

ServerPool::Workspace *ServerPool::to_stop_for_room() const
{
    QList<Workspace *> which;
    const QList<QuestionForecast::Server> servers = stoppable(&which);
    const auto gone = std::find_if(which.cbegin(), which.cend(), folder_gone);
    if (gone != which.cend())
        return *gone;
    const int chosen = forecast.to_stop_for_room(servers);
    return chosen < 0 ? nullptr : which.at(chosen);
}

bool ServerPool::worth_starting_for(const QString &key) const
{
    QList<Workspace *> which;
    const QList<QuestionForecast::Server> servers = stoppable(&which);
    if (std::any_of(which.cbegin(), which.cend(), folder_gone))
        return true;
    return forecast.worth_starting_for(key, size(), settings.max_language_servers, servers);
}

bool ServerPool::has_room() const
{
    return size() < settings.max_language_servers || to_stop_for_room() != nullptr;
}

// Stops language servers, those of folders that have gone and then those whose next question is
// expected last first, while there are as many as may run.
void ServerPool::make_room()
{
    while (!workspaces.empty() && size() >= settings.max_language_servers) {
        Workspace *stopped = to_stop_for_room();
        if (!stopped)
            return; // every one is at work
        qCDebug(service_log) << "making room: the language server for" << stopped->root;
        drop(stopped);
    }
}

ServerPool::Workspace *ServerPool::add(const QString &key, const QString &root,
                                       const QJsonObject &environment)
{
    make_room();
    if (size() >= settings.max_language_servers)
        return nullptr;
    // The others' memory, however far their warm-ups have come, leaves room for this one.
    check_memory();
    auto owned = std::make_unique<Workspace>();
    Workspace *workspace = owned.get();
    workspaces.push_back(std::move(owned));
    workspace->key = key;
    workspace->root = root;
    workspace->bound = AnswerBound(settings.answer_limits);
    workspace->environment = environment;
    workspace->watcher = std::make_unique<QFileSystemWatcher>();
    workspace->look_again.setSingleShot(true);
    workspace->look_again.setInterval(look_ahead_delay_ms);
    // Not from within the timer's own signal: the look may end the workspace that owns it.
    connect(&workspace->look_again, &QTimer::timeout, this, [this, key] {
        QTimer::singleShot(0, this, [this, key] {
            if (Workspace *workspace = running(key))
                emit changed(workspace);
        });
    });
    const auto look_soon = [workspace] { workspace->look_again.start(); };
    connect(workspace->watcher.get(), &QFileSystemWatcher::directoryChanged, this, look_soon);
    connect(workspace->watcher.get(), &QFileSystemWatcher::fileChanged, this, look_soon);
    workspace->journal = std::make_unique<ChangeJournal>();
    connect(workspace->journal.get(), &ChangeJournal::something_changed, this, look_soon);
    // Recorded before the server reads anything.
    workspace->freshness = Freshness(WorkspaceFiles(root));
    workspace->freshness.set_journal(workspace->journal.get());
    // A new record: reports made before cannot be compared with it.
    workspace->generation = new_generation();
    return workspace;
}

void ServerPool::launch(Workspace *workspace,
                        const std::function<void(Workspace *, const QString &)> &ready)
{
    QProcessEnvironment environment = AnalysisEnvironment::for_caller(workspace->environment);
    workspace->started_ms = QDateTime::currentMSecsSinceEpoch();
    workspace->used_ms = workspace->started_ms;
    // Whatever the language server (and the interpreter it asks) leaves in a temporary folder
    // goes with it.
    const QString runtime = runtime_folder();
    workspace->temporary_folder =
        std::make_unique<QTemporaryDir>(runtime + QStringLiteral("/language-server-XXXXXX"));
    const QString folder = workspace->temporary_folder->path();
    // Everything the language server reads is noted there (see ReadRecord).
    const QString hook =
        workspace->temporary_folder->isValid() ? ReadRecord::write_hook(folder) : QString();
    if (hook.isEmpty()) {
        const QString why = QStringLiteral("cannot write the language server's files in %1")
                                .arg(QDir::toNativeSeparators(runtime));
        emit cannot_write(why);
        QTimer::singleShot(0, this, [this, key = workspace->key, why, ready] {
            if (Workspace *unstarted = find(key))
                ready(unstarted, why);
        });
        return;
    }
    for (const char *name : {"TMPDIR", "TMP", "TEMP"})
        environment.insert(QLatin1String(name), QDir::toNativeSeparators(folder));
    const QString log = QDir(folder).filePath(QStringLiteral("reads.log"));
    QString options = environment.value(QStringLiteral("NODE_OPTIONS"));
    options += QStringLiteral(" --require ") + node_option_value(QDir::toNativeSeparators(hook));
    const QString collection = write_idle_collection(folder);
    if (!collection.isEmpty())
        options +=
            QStringLiteral(" --require ") + node_option_value(QDir::toNativeSeparators(collection));
    environment.insert(QStringLiteral("NODE_OPTIONS"), options.trimmed());
    environment.insert(QStringLiteral("QUILLMERE_READ_LOG"), QDir::toNativeSeparators(log));
    // The interpreter is asked in the root, as the command line asks it in its working
    // directory: a version manager's shim chooses the interpreter by that folder.
    environment.insert(QStringLiteral("QUILLMERE_WORKING_DIRECTORY"),
                       QDir::toNativeSeparators(workspace->root));
    workspace->freshness.set_record(ReadRecord(log));
    start_server(workspace, environment, ready);
}

// Starts the process of a workspace whose folder is ready, and initializes it.
void ServerPool::start_server(Workspace *workspace, const QProcessEnvironment &environment,
                              const std::function<void(Workspace *, const QString &)> &ready)
{
    auto *server = new LanguageServerClient(this);
    workspace->server = server;
    server->log_errors_to(runtime_folder() + QStringLiteral("/language-servers.log"));
    workspace->documents =
        OpenDocuments([server](const QString &method, const QJsonObject &params) {
            server->notify(method, params);
        });
    ++language_servers_started;
    qCDebug(service_log) << "starting a language server for" << workspace->root << "in the project"
                         << workspace->freshness.configuration().project_root();
    connect(server, &LanguageServerClient::failed, this, [this, server](const QString &reason) {
        Workspace *failed_one = of(server);
        if (!failed_one)
            return;
        if (server->exit_code() == ReadRecord::unwritable_exit_code)
            emit cannot_write(ReadRecord::unwritable_reason(server->error_output()));
        emit failed(failed_one, reason);
    });
    // In a folder of its own, so that no folder of the user's is held open by it (Windows refuses
    // to remove a process's working directory).
    server->start(settings.program, settings.arguments, environment,
                  workspace->temporary_folder->path());
    const qint64 asked_ms = QDateTime::currentMSecsSinceEpoch();
    server->request(QLatin1String(LspMessages::Initialize::method),
                    initialize_params(workspace->freshness.configuration().project_root()),
                    [this, server, ready, asked_ms](const QJsonValue &, const QString &error) {
                        Workspace *started = of(server);
                        if (!started)
                            return;
                        if (error.isEmpty()) {
                            started->bound.initialized(QDateTime::currentMSecsSinceEpoch() -
                                                       asked_ms);
                            server->notify(QLatin1String(LspMessages::initialized), QJsonObject());
                        }
                        ready(started, error);
                    });
}

// The workspace goes at once; its language server is told to end, without waiting for it, and
// its temporary folder goes once the process has ended (Windows refuses to remove a folder a
// program holds).
void ServerPool::drop(Workspace *workspace)
{
    qCDebug(service_log) << "stopping the language server for" << workspace->root;
    if (LanguageServerClient *server = workspace->server) {
        retiring.push_back({server, std::move(workspace->temporary_folder)});
        connect(server, &LanguageServerClient::ended, this, [this, server] {
            const auto gone =
                std::find_if(retiring.begin(), retiring.end(),
                             [server](const Retiring &one) { return one.server == server; });
            if (gone != retiring.end())
                retiring.erase(gone);
            server->deleteLater();
        });
        server->stop();
    }
    const auto found =
        std::find_if(workspaces.begin(), workspaces.end(),
                     [workspace](const auto &one) { return one.get() == workspace; });
    if (found != workspaces.end())
        workspaces.erase(found);
}

void ServerPool::check_memory(Workspace *in_use)
{
    if (in_use && resident_kib_of(in_use) > settings.memory_limit_kib) {
        qCWarning(service_log) << "the language server grew to" << resident_kib_of(in_use) << "KiB";
        drop(in_use);
        return;
    }
    for (;;) {
        qint64 total = 0;
        Workspace *oldest = nullptr;
        const auto goes_before = [](const Workspace *one, const Workspace *other) {
            return std::make_pair(!folder_gone(one), one->used_ms) <
                   std::make_pair(!folder_gone(other), other->used_ms);
        };
        for (const auto &workspace : workspaces) {
            total += resident_kib_of(workspace.get());
            if (workspace.get() != in_use && !at_work(workspace->key) &&
                (!oldest || goes_before(workspace.get(), oldest)))
                oldest = workspace.get();
        }
        if (total <= settings.memory_limit_kib || !oldest)
            return;
        qCDebug(service_log) << "language servers use" << total << "KiB: stopping the one for"
                             << oldest->root;
        drop(oldest);
    }
}

void ServerPool::rest(qint64 idle_ms)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::vector<Workspace *> resting;
    for (const auto &workspace : workspaces) {
        if (!at_work(workspace->key) && now - workspace->used_ms >= idle_ms)
            resting.push_back(workspace.get());
    }
    for (Workspace *workspace : resting) {
        qCDebug(service_log) << "the language server for" << workspace->root << "rests";
        drop(workspace);
    }
}

void ServerPool::watch_what_was_read(Workspace *workspace)
{
    // Where the journal of changes watches the folders, it tells of their changes too.
    if (workspace->journal->watched() > 0)
        return;
    QStringList folders = workspace->freshness.record().folders();
    const QStringList watched = workspace->watcher->directories();
    folders.erase(std::remove_if(folders.begin(), folders.end(),
                                 [&watched](const QString &folder) {
                                     return watched.contains(folder) || !QFileInfo(folder).isDir();
                                 }),
                  folders.end());
    if (folders.isEmpty())
        return;
    const QStringList unwatched = workspace->watcher->addPaths(folders);
    if (!unwatched.isEmpty())
        qCDebug(service_log) << "cannot watch" << unwatched.size()
                             << "folder(s); they are looked at before each answer only";
}
