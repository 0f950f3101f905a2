#pragma once

#include "analyzer/languageserverclient.h"
#include "analyzer/workspacefiles.h"

#include <QHash>
#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>
#include <optional>

class QLocalSocket;

// The resident half of the warm analyzer: keeps one language server running and answers the
// launcher's questions with reports of the command line's form.
//
// A question is one line of JSON, {"root": working directory, "file": absolute path, "text": the
// file as the launcher read it}, and is answered with the report (or {"error": why}), after
// which the connection is closed. Questions are answered one at a time, in order of arrival.
// The working directory is the language server's workspace. Before each answer, everything the
// analysis of the file may read (see WorkspaceFiles: configuration here and above, the search
// roots, the modules the file reaches) is compared with the last look: a changed module below the
// root is announced to the server, so that no answer is older than the files. Whenever a new
// language server is needed instead (no server yet, a question from another directory, a
// configuration change, a module or package that appeared or went, one changed outside the plain
// root, too much to watch), its first analysis would take longer than the command line's: the
// question is answered {"cold": true}, and the launcher asks the command line and then sends
// {"warm_up": true, "root": …, "file": …}, which starts the new server in the background. The
// server is also dropped after it misbehaves (ends, speaks no protocol, gives no answer within
// `request_timeout_ms`) or grows past `memory_limit_kib` (checked before the next job is sent).
// {"stop": true} ends the service, and so do `idle_ms` without a question, or losing the socket.
// {"status": true} is answered at once with what the service has done so far (see status()).
// Whatever a connection does, the service stays responsive: at most `max_connections` at once,
// each with `question_timeout_ms` and `max_question_bytes` for its question, and only regular
// files are read.
//
// An editor can have the work done before it asks. {"warm_up": true, "if_needed": true, "root": …,
// "file": …} gets a language server ready for `root`, unless one is ready or on its way (the file
// need not exist yet). {"prepare": true, "root": …, "file": …, "text": …} analyses that text
// ahead of the question and keeps the report (the last `kept_reports` of them): a question with
// the same root, file and text is answered with it, at once while nothing the service watches
// has changed since, or as soon as the analysis ends. Both are acknowledged {"queued": true} at
// once. Neither starts a language server for a folder that no longer exists. Each `client_pid`
// names a process that uses the service; once every such process has ended, the service ends
// `last_client_grace_ms` later.
class AnalyzerService : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString language_server;               // program
        QStringList language_server_arguments; // e.g. "--stdio"
        QString version;                       // reported as the report's "version"
        qint64 memory_limit_kib = qint64(1536) * 1024;
        int idle_ms = 10 * 60 * 1000;
        int request_timeout_ms = 60 * 1000;
        int max_connections = 64;            // the oldest that has not asked yet makes room
        int question_timeout_ms = 10 * 1000; // from connecting to a whole question
        qint64 max_question_bytes = qint64(64) * 1024 * 1024;
        int client_check_ms = 2000;
        int last_client_grace_ms = 10 * 1000;
        // What a first analysis by a fresh language server and the command line take, until the
        // service has seen a language server start: a question that finds a language server
        // still warming up waits for it only when that ends sooner than the command line would.
        int cold_analysis_ms = 3500;
        int command_line_ms = 2000;
    };
    // The largest source file the service reads itself (for a warm-up).
    static constexpr qint64 max_source_bytes = qint64(8) * 1024 * 1024;

    explicit AnalyzerService(Settings given, QObject *parent = nullptr);
    ~AnalyzerService() override;

    bool listen(const QString &server_name, QString *error);
    // Starts the language server for `root` and analyses `file` a few times, answering nobody,
    // so that the first real question finds everything loaded and compiled.
    void warm_up(const QString &root, const QString &file);
    static constexpr int warm_up_rounds = 3;
    // Analyses `text` as `file` in `root` ahead of the question that will ask for it.
    void prepare(const QString &root, const QString &file, const QString &text);
    static constexpr int kept_reports = 4;

signals:
    void finished();

private:
    struct Job
    {
        QPointer<QLocalSocket> client;
        QString root;
        QString file;
        QString text;
        bool warm_up = false;     // answers nobody (unless a question takes it over)
        bool keep_report = false; // prepared: the report is kept for the question to come
        int generation = 0;       // of the workspace, as the job looked at it
    };
    struct PreparedReport
    {
        QString root;
        QString file;
        QString text;
        QByteArray report;
        int generation = 0;
    };

    void accept_connection();
    void read_question(QLocalSocket *socket);
    void add_client(qint64 pid);
    void check_clients();
    bool refresh_workspace(const QString &root);
    const PreparedReport *find_prepared(const Job &question);
    void keep_prepared(PreparedReport prepared);
    bool answer_from_prepared(QLocalSocket *socket, const Job &question);
    bool take_over_prepared(QLocalSocket *socket, const Job &question);
    bool warming_up_longer_than_command_line(const QString &root) const;
    bool busy_with(const QString &root) const;
    void enqueue(Job job);
    void start_next();
    void run(const Job &job);
    void start_language_server(const Job &job, const std::function<void()> &ready);
    void announce(const QStringList &changed);
    void analyze(const Job &job);
    void answer(const QByteArray &reply);
    void fail(const QString &reason);
    void drop_language_server();
    void check_memory();
    // Answers given (and how many of them were prepared), language servers started, the
    // workspace root, whether a question or a warm-up is under way or waiting ("busy"), how many
    // client processes use it and reports it keeps, the process ids and the resident memory in
    // KiB of service and language server together.
    QJsonObject status() const;

    Settings settings;
    QLocalServer listener;
    QList<Job> queue;
    std::optional<Job> current;
    QTimer idle_timer;
    QTimer watchdog;
    QTimer listening_check;
    QSet<QLocalSocket *> open_connections;
    QList<QLocalSocket *> unasked; // connections without a whole question yet, oldest first
    QSet<qint64> clients;          // processes that use the service
    QTimer client_check;
    // The newest first: a few, for an editor whose tabs take turns, or whose text goes back to
    // what it was.
    QList<PreparedReport> prepared_reports;

    LanguageServerClient *language_server = nullptr; // deleted later: it may be calling us
    QString workspace_root;
    WorkspaceFiles files;
    QHash<QString, int> open_versions; // open documents and their last version
    // Counts the changes seen in the workspace (and new language servers): a report holds while
    // it stays the same.
    int workspace_generation = 0;
    bool workspace_needs_new_server = false; // a change seen while a job was under way
    qint64 language_server_started_ms = 0;
    bool language_server_warm = false; // it has answered its first analysis
    int cold_analysis_ms = 0;          // what the last fresh one took for its first analysis
    qint64 started_ms = 0;
    int answers = 0;                  // reports given to questions
    int prepared_answers = 0;         // of which prepared before the question came
    int language_servers_started = 0; // language servers started
};
