#pragma once

#include "analyzer/backgroundcheck.h"
#include "analyzer/clientwatch.h"
#include "analyzer/jobscheduler.h"
#include "analyzer/preparedreports.h"
#include "analyzer/questionreader.h"
#include "analyzer/serverpool.h"
#include "analyzer/servertrust.h"
#include "common/analysisprotocol.h"

#include <QJsonObject>
#include <QObject>
#include <QTimer>

class QLocalSocket;

// The resident half of the warm analyzer: keeps a few language servers running and answers the
// launcher's questions with reports of the command line's form, or {"cold": true} where the
// command line should answer. docs/analyzer.md tells how it works as a whole; each unit has its
// own contract:
//
// - QuestionReader: the socket, its connections and their bounds, a request from each line;
// - JobScheduler: the work of each language server, one job at a time, and what is skipped;
// - ServerPool: the language servers, their room and their memory (with Freshness, what each has
//   read and whether it still holds; OpenDocuments, its documents; AnswerBound, how long it may
//   take to answer);
// - PreparedReports: reports made ahead of their questions;
// - ServerTrust: whether a language server may start, for a folder and at all;
// - BackgroundCheck: warm answers checked against the command line now and then;
// - ClientWatch: the processes that use the service.
//
// Freshness is looked at twice for each job that a language server works on, when it starts
// (before its text is handed over) and when its analysis ends (before it answers), and once for a
// question, or a text handed over ahead, whose very text a report is kept for. The service ends on
// {"stop": true}, after `idle_ms` without a client's request (a status, its own warm-ups and looks
// ahead do not count), once every client process has ended, or when it can no longer listen.
class AnalyzerService : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        ServerPool::Settings pool; // the language servers: program, bounds, folder
        QuestionReader::Limits questions;
        BackgroundCheck::Settings background_check; // none without a program to run
        QString version;                            // reported as the report's "version"
        int idle_ms = 10 * 60 * 1000;
        int request_timeout_ms = 60 * 1000; // the most a job may take
        int client_check_ms = 2000;
        int last_client_grace_ms = 10 * 1000;
        // What a first analysis by a fresh language server and the command line take, until the
        // service has seen a language server start: a question that finds a language server
        // still warming up waits for it only when that ends sooner than the command line would.
        int cold_analysis_ms = 3500;
        int command_line_ms = 2000;
        // A language server with nothing to do for this long rests (it is dropped, and the next
        // text handed over, or the next warm-up, starts one again).
        int rest_after_ms = 3 * 60 * 1000;
    };
    // The largest text the service analyses, and the largest source file it reads itself (for a
    // warm-up).
    static constexpr qint64 max_source_bytes = AnalysisProtocol::max_text_bytes;
    // Analyses of one job again after what they read changed under them, before giving up.
    static constexpr int max_rounds = 2;
    // One analysis compiles the language server's code for the first real question; more were
    // measured to change nothing.
    static constexpr int warm_up_rounds = 1;
    static constexpr int kept_reports = PreparedReports::capacity;

    explicit AnalyzerService(Settings given, QObject *parent = nullptr);
    ~AnalyzerService() override;

    bool listen(const QString &server_name, QString *error);
    // Starts the language server for `root` and analyses `file` a few times, answering nobody,
    // so that the first real question finds everything loaded and compiled. A file that is not
    // there yet is warmed up on a sample.
    void warm_up(const QString &root, const QString &file,
                 const QJsonObject &environment = QJsonObject());
    // Analyses `text` as `file` in `root` ahead of the question that will ask for it.
    void prepare(const QString &root, const QString &file, const QString &text,
                 const QJsonObject &environment);

signals:
    void finished();

private:
    using Workspace = ServerPool::Workspace;

    void setup_pool();
    void setup_reader();
    void setup_checks();
    Job make_job(Job::Kind kind, QLocalSocket *socket, const QString &root, const QString &file,
                 const QString &text, const QJsonObject &environment) const;

    void handle(QLocalSocket *socket, const ServiceRequest &request);
    bool answered_at_once(QLocalSocket *socket, const ServiceRequest &request);
    void ask(QLocalSocket *socket, const ServiceRequest &request);
    bool answer_from_prepared(QLocalSocket *socket, const Job &question);
    bool take_over_prepared(QLocalSocket *socket, const Job &question);
    bool warming_up_longer_than_command_line(const QString &key) const;

    void run(Job *job);
    bool start_on_server(Job *job);
    void start_language_server(Job *job);
    bool refresh_workspace(Workspace *workspace);
    void announce(Workspace *workspace, const QList<Freshness::ModuleChange> &changes);
    void analyze(Workspace *workspace, const Job &job, int round = 0);
    void analysis_done(LanguageServerClient *server, const QString &key, int round,
                       const QJsonValue &result, const QString &error);
    void give_report(Workspace *workspace, Job *job, const QJsonArray &items);
    void finish_job(QString key, const QByteArray &reply);
    void fail(QString key, const QString &reason);
    void look_ahead(Workspace *workspace);

    QByteArray cold_answer();
    void note_checked_answer(const Job &job, const QJsonArray &diagnostics, int generation);
    bool answer_still_holds(const BackgroundCheck::Answer &answer);
    void replace_stale_server(const BackgroundCheck::Answer &answer, const QString &difference);
    QJsonObject status() const;

    Settings settings;
    QJsonObject own_environment;
    QuestionReader reader;
    QTimer idle_timer;
    QTimer rest_timer; // lets language servers with nothing to do rest
    ClientWatch clients;
    PreparedReports prepared_reports;
    ServerTrust trust;
    // After the reader: its language servers are stopped before the connections go.
    ServerPool pool;
    JobScheduler jobs;
    BackgroundCheck checks;
    int cold_analysis_ms = 0; // what the last fresh language server took for its first analysis
    int answers = 0;          // reports given to questions
    int prepared_answers = 0; // of which prepared before the question came
    qint64 last_job_ms = 0;   // the last job answered, from its start
    qint64 last_check_ms = 0; // the language server's check in it, the last analysis
};
