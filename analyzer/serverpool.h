#pragma once

#include "analyzer/answerbound.h"
#include "analyzer/changejournal.h"
#include "analyzer/freshness.h"
#include "analyzer/languageserverclient.h"
#include "analyzer/opendocuments.h"
#include "analyzer/questionforecast.h"

#include <QFileSystemWatcher>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

// The language servers that the service keeps running: one for each root and environment (its
// key), each run in that environment and in that root (as the command line runs in its working
// directory), with the project root as its workspace and with a temporary folder of its own
// inside `runtime_folder` (removed when it ends).
//
// No more than `max_language_servers` run or start at any moment, whoever asked for them, within
// `memory_limit_kib` together, each counted from its start. Room is made by stopping a server
// whose folder has gone, else the server that the QuestionForecast weighs last, and a server is
// worth starting only as the forecast allows; a server with a job under way (`at_work`) is never
// stopped for room or memory, so while every one is at work there is no room (see has_room()).
// A workspace is added (room made, a new generation, the configuration recorded) and then
// launched (the process started with the read hook preloaded, and initialized); `failed` tells
// that its process ended or spoke no protocol, and `changed` that a folder of what it read
// changed (look_ahead_delay_ms after the last change, from the event loop). A language server
// runs only with the record of what it reads: when its folder or the read hook cannot be written
// there, it is not started, and when its record could not be written whole it ends (see
// ReadRecord); either way `cannot_write` tells why, before the job fails. What the language
// servers write on their standard error goes to "language-servers.log" in the runtime folder.
class ServerPool : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString program;
        QStringList arguments;
        qint64 memory_limit_kib = qint64(1536) * 1024;
        int max_language_servers = 3;
        QString runtime_folder; // empty: the system's temporary folder
        AnswerBound::Limits answer_limits;
    };
    // One language server, for one root in one environment, and what it has been told.
    struct Workspace
    {
        LanguageServerClient *server = nullptr; // deleted later: it may be calling us
        QString key;
        QString root;
        Freshness freshness;     // the configuration here and above, and what the server has read
        OpenDocuments documents; // those it has open
        AnswerBound bound;       // how long its answers may take
        // Changes with every change seen in what it reads: a report holds while it stays the same.
        int generation = 0;
        bool needs_new_server = false; // a change seen while a job was under way
        qint64 started_ms = 0;
        qint64 used_ms = 0;
        bool warm = false;  // it has answered its first analysis
        bool asked = false; // it has answered a client's question
        std::unique_ptr<QTemporaryDir> temporary_folder;
        // The folders of what it read, watched for changes, so that a change is dealt with
        // before the next question comes: announced, or a new language server warmed up.
        std::unique_ptr<QFileSystemWatcher> watcher;
        // Which of those folders changed since the last look, so that a look costs what changed
        // (and, where it watches, its word of changes in place of the watcher's).
        std::unique_ptr<ChangeJournal> journal;
        QTimer look_again;
        QJsonObject environment; // the caller's
        QString last_file;       // the last file analysed
    };
    static constexpr int look_ahead_delay_ms = 200;

    ServerPool(Settings settings, std::function<bool(const QString &key)> at_work,
               QObject *parent = nullptr);
    ~ServerPool() override; // stops every one

    Workspace *running(const QString &key) const;
    // The first workspace for `key`, whether its language server runs or has ended.
    Workspace *find(const QString &key) const;
    Workspace *of(const LanguageServerClient *server) const;
    Workspace *most_recently_used() const;
    int size() const { return int(workspaces.size()); }
    int started() const { return language_servers_started; }
    // Resident memory of every language server together, in KiB.
    qint64 resident_kib() const;
    // A generation no workspace has had yet.
    int new_generation() { return ++generations; }

    void note_question(const QString &key) { forecast.note_question(key); }
    bool worth_starting_for(const QString &key) const;
    // Whether another language server may start now: fewer run than the bound, or one of them can
    // make room.
    bool has_room() const;

    // Makes room, and adds a workspace for `key` in `root` for a caller of `environment`; nullptr
    // when there is no room.
    Workspace *add(const QString &key, const QString &root, const QJsonObject &environment);
    // Starts the language server of a workspace just added; once it has answered "initialize"
    // (and been told "initialized"), `ready` is called with it, or with the error.
    void launch(Workspace *workspace,
                const std::function<void(Workspace *, const QString &error)> &ready);
    // Ends the workspace at once, without waiting for its language server's process.
    void drop(Workspace *workspace);
    // Drops the language server `in_use` (if any) when it has grown past the limit, and else the
    // others, those of folders that have gone and then the least recently used first, while all of
    // them together are past it.
    void check_memory(Workspace *in_use = nullptr);
    // Drops the language servers that have had no job for `idle_ms` (and have none under way):
    // a server at rest holds a hundred MiB and more, and starts again in a second or so.
    void rest(qint64 idle_ms);
    // Has the kernel tell of changes in the folders of what the language server has read. Only a
    // way to be early: every answer is checked against what was read all the same.
    void watch_what_was_read(Workspace *workspace);

signals:
    void failed(ServerPool::Workspace *workspace, const QString &reason);
    void changed(ServerPool::Workspace *workspace);
    void cannot_write(const QString &why);

private:
    QList<QuestionForecast::Server> stoppable(QList<Workspace *> *which = nullptr) const;
    QString runtime_folder() const;
    void start_server(Workspace *workspace, const QProcessEnvironment &environment,
                      const std::function<void(Workspace *, const QString &error)> &ready);
    Workspace *to_stop_for_room() const;
    void make_room();

    Settings settings;
    std::function<bool(const QString &key)> at_work;
    // Language servers told to end, with their folders, until their processes have.
    struct Retiring
    {
        LanguageServerClient *server = nullptr;
        std::unique_ptr<QTemporaryDir> folder;
    };
    std::vector<Retiring> retiring;
    QuestionForecast forecast;
    std::vector<std::unique_ptr<Workspace>> workspaces;
    int generations = 0;              // the last generation given to a workspace
    int language_servers_started = 0; // language servers started
};
