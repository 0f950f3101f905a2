#pragma once

#include "analyzer/backgroundcheck.h"
#include "analyzer/clientwatch.h"
#include "analyzer/preparedreports.h"
#include "analyzer/questionreader.h"
#include "analyzer/serverpool.h"
#include "common/analysisprotocol.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <map>

class QLocalSocket;

// The resident half of the warm analyzer: keeps a few language servers running and answers the
// launcher's questions with reports of the command line's form.
//
// It carries each job through the units that do the work: QuestionReader (the socket and what a
// connection asks), ServerPool (the language servers, and which of them make room), Freshness
// (whether what a language server read still holds), PreparedReports (reports made ahead) and
// ClientWatch (the processes that use it). What they do together:
//
// A question is one line of JSON, {"root": working directory, "file": absolute path, "text": the
// file as the launcher read it, "environment": the launcher's variables that decide the answer
// (see AnalysisEnvironment; the service's own when left out)}, and is answered with the report
// (or {"error": why}), after which the connection is closed. Each language server works on one
// job at a time, in order of arrival, and the servers of different roots side by side: no question
// waits for another root's work. A text larger than `max_source_bytes` is refused at once
// ({"error": why}; the launcher then asks the command line), as the language server would take
// longer than `request_timeout_ms` and more than `memory_limit_kib` over it. Each root and
// environment has a language server of its own, run in
// that environment with the root as its workspace and with a temporary folder of its own inside
// `runtime_folder` (removed when it ends); no more than `max_language_servers` of them run or
// start at any moment, whoever asked, within `memory_limit_kib` together (see ServerPool): work
// that would start one while every one runs a job waits for room. Room is made by stopping the
// server of a folder that has gone, else the one whose next question is
// expected last (as many questions after its root's last as came between its last two; never,
// for a root asked about once or whose question is overdue), and no server is started ahead of
// its question to stop one whose question is expected sooner, or one that has not answered a
// question yet: with more roots in use than servers, the same few stay warm. Before each
// answer, everything the language server has read (see ReadRecord: what it noted itself, modules,
// paths it probed, folders it listed) and the configuration here and above (see WorkspaceFiles) are
// looked at again, and so after each analysis: a changed module below the root is announced to
// the server, so that no answer is older than the files. Whenever a new language server is needed
// instead (no server yet for this root and environment, a configuration change, anything else
// read that changed, appeared or went, notes that cannot be read), its first analysis would take
// longer than the command line's: the question is answered {"cold": true}, and the launcher asks
// the command line and then sends
// {"warm_up": true, "root": …, "file": …}, which starts the new server in the background. The
// server is also dropped after it misbehaves (ends, speaks no protocol, gives no answer within
// `request_timeout_ms`) or grows past `memory_limit_kib` (checked before the next job is sent).
// The folders of what a language server read are watched: a change there is looked at once the
// server has nothing to do, so that a new language server is warming up before the next question.
// A file asked about is closed in the language server once answered, unless its text comes with
// every question (the editor's temp_analysis.py, and what is prepared). A question whose launcher
// has gone before its job started (its window stopped it) is dropped; one under way goes on.
// {"stop": true} ends the service, and so do `idle_ms` without a question, or losing the socket
// (a status, a connection that asks nothing, and the service's own warm-ups and looks ahead do not
// count as questions).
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
        int max_language_servers = 3;
        QString
            runtime_folder; // holds the language servers' temporary folders (empty: the system's)
        // Checks of warm answers against the command line; none without a program to run.
        BackgroundCheck::Settings background_check;
    };
    // The largest text the service analyses, and the largest source file it reads itself (for a
    // warm-up).
    static constexpr qint64 max_source_bytes = AnalysisProtocol::max_text_bytes;

    explicit AnalyzerService(Settings given, QObject *parent = nullptr);
    ~AnalyzerService() override;

    bool listen(const QString &server_name, QString *error);
    // Starts the language server for `root` and analyses `file` a few times, answering nobody,
    // so that the first real question finds everything loaded and compiled.
    void warm_up(const QString &root, const QString &file,
                 const QJsonObject &environment = QJsonObject());
    static constexpr int warm_up_rounds = 3;
    // Analyses `text` as `file` in `root` ahead of the question that will ask for it.
    void prepare(const QString &root, const QString &file, const QString &text,
                 const QJsonObject &environment);
    static constexpr int kept_reports = PreparedReports::capacity;
    // Analyses of one job again after what they read changed under them, before giving up.
    static constexpr int max_rounds = 2;
    // From a change in a watched folder to a look at what changed.
    static constexpr int look_ahead_delay_ms = ServerPool::look_ahead_delay_ms;
    // The file an editor's passes analyse: its text comes with every question.
    static constexpr char editor_file[] = "temp_analysis.py";

signals:
    void finished();

private:
    struct Job
    {
        QPointer<QLocalSocket> client;
        QString root;
        QString file;
        QString text;
        bool warm_up = false;            // answers nobody (unless a question takes it over)
        bool keep_report = false;        // prepared: the report is kept for the question to come
        int generation = 0;              // of the workspace, as the job looked at it
        QJsonObject environment;         // the caller's variables that decide the answer
        QString key;                     // root and environment: which language server answers
        QJsonObject process_environment; // a question's: all the caller's variables
    };
    using Workspace = ServerPool::Workspace;

    Job make_job(QLocalSocket *socket, const QString &root, const QString &file,
                 const QString &text, const QJsonObject &environment) const;
    void handle(QLocalSocket *socket, const ServiceRequest &request);
    bool refresh_workspace(Workspace *workspace);
    const PreparedReports::Report *find_prepared(const Job &question);
    bool answer_from_prepared(QLocalSocket *socket, const Job &question);
    bool take_over_prepared(QLocalSocket *socket, const Job &question);
    bool warming_up_longer_than_command_line(const QString &key) const;
    bool busy_with(const QString &key) const;
    bool busy_with_work(const QString &key) const;
    bool answer_still_holds(const BackgroundCheck::Answer &answer);
    Job *job_under_way(const QString &key);
    const Job *job_under_way(const QString &key) const;
    void enqueue(Job job);
    void start_next();
    void run(const Job &job);
    void start_language_server(const Job &job);
    void announce(Workspace *workspace, const QList<Freshness::ModuleChange> &changes);
    void analyze(Workspace *workspace, const Job &job, int round = 0);
    void close_unless_kept(Workspace *workspace, const Job &job);
    void answer(QString key, const QByteArray &reply);
    void fail(QString key, const QString &reason);
    void look_ahead(Workspace *workspace);
    // The service's folder cannot hold what a language server reads (a full disk): no language
    // server starts for `write_retry_ms`, questions are answered {"cold": true}, and the first of
    // those answers tells why in its "notice" (once, until a language server answers again).
    void note_write_problem(const QString &why);
    // A background check found that a warm answer differs from the command line's: the language
    // server goes, and the next answer is the command line's. A second difference in a row for the
    // same key has its questions answered by the command line for `distrust_ms`.
    void replace_stale_server(const BackgroundCheck::Answer &answer, const QString &difference);
    void note_checked_answer(const Job &job, const QJsonArray &diagnostics, int generation);
    bool distrusted(const QString &key) const;
    static constexpr int distrust_ms = 10 * 60 * 1000;
    bool write_problem_holds() const;
    QByteArray cold_answer();
    static constexpr int write_retry_ms = 60 * 1000;
    // Answers given (and how many of them were prepared), language servers started and running,
    // the root of the one used last, whether a question or a warm-up is under way or waiting
    // ("busy"), how many client processes use it and reports it keeps, the process ids and the
    // resident memory in KiB of service and language servers together, and why no language
    // server can run ("problem", empty when one can).
    QJsonObject status() const;

    Settings settings;
    QJsonObject own_environment;
    QuestionReader reader;
    QList<Job> queue;
    // The job each language server (by key) works on, when it has one, from its start.
    struct UnderWay
    {
        Job job;
        qint64 started_ms = 0;
        QTimer *watchdog = nullptr; // request_timeout_ms
    };
    std::map<QString, UnderWay> under_way;
    QTimer idle_timer;
    ClientWatch clients; // processes that use the service
    PreparedReports prepared_reports;
    // After the reader: its language servers are stopped before the connections go.
    ServerPool pool;
    int cold_analysis_ms = 0; // what the last fresh language server took for its first analysis
    int answers = 0;          // reports given to questions
    int prepared_answers = 0; // of which prepared before the question came
    BackgroundCheck checks;
    QHash<QString, int> stale_in_a_row;      // differences found by checks, by key
    QHash<QString, qint64> distrusted_until; // ms since the epoch, by key
    QString write_problem; // why the service's folder cannot hold a language server's record
    qint64 write_problem_ms = 0;
    bool write_problem_told = false;
};
