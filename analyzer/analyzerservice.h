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
// The working directory is the language server's workspace. Before each answer, the sources and
// configuration of the workspace are compared with the last look: a changed module is announced
// to the server, so that no answer is older than the files. Whenever a new language server is
// needed instead (no server yet, a question from another directory, a configuration change, a
// file that appeared or went, a workspace too large to compare), its first analysis would take
// longer than the command line's: the question is answered {"cold": true}, and the launcher asks
// the command line and then sends {"warm_up": true, "root": …, "file": …}, which starts the new
// server in the background. The server is also dropped after it misbehaves (ends, speaks no
// protocol, gives no answer within `request_timeout_ms`) or grows past `memory_limit_kib`.
// {"stop": true} ends the service, and so do `idle_ms` without a question. {"status": true} is
// answered at once with what the service has done so far (see status()).
//
// An editor can have the work done before it asks. {"warm_up": true, "if_needed": true, "root": …,
// "file": …} gets a language server ready for `root`, unless one is ready or on its way (the file
// need not exist yet). {"prepare": true, "root": …, "file": …, "text": …} analyses that text at
// once and keeps the report: a question with the same root, file and text is answered with it, at
// once while the workspace is as it was then, or as soon as the analysis ends. Both are
// acknowledged
// {"queued": true} at once. Each `client_pid` names a process that uses the service; once every
// such process has ended, the service ends `last_client_grace_ms` later.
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
        int client_check_ms = 2000;
        int last_client_grace_ms = 10 * 1000;
        // What a first analysis by a fresh language server and the command line take, until the
        // service has seen a language server start: a question that finds a language server
        // still warming up waits for it only when that ends sooner than the command line would.
        int cold_analysis_ms = 3500;
        int command_line_ms = 2000;
    };

    explicit AnalyzerService(Settings settings, QObject *parent = nullptr);
    ~AnalyzerService() override;

    bool listen(const QString &server_name, QString *error);
    // Starts the language server for `root` and analyses `file` a few times, answering nobody,
    // so that the first real question finds everything loaded and compiled.
    void warm_up(const QString &root, const QString &file);
    static constexpr int warm_up_rounds = 3;
    // Analyses `text` as `file` in `root` ahead of the question that will ask for it.
    void prepare(const QString &root, const QString &file, const QString &text);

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
    };
    struct PreparedReport
    {
        QString root;
        QString file;
        QString text;
        QByteArray report;
        WorkspaceFiles files; // the workspace as the report saw it
    };

    void accept_connection();
    void read_question(QLocalSocket *socket);
    void add_client(qint64 pid);
    void check_clients();
    bool answer_from_prepared(QLocalSocket *socket, const Job &question);
    bool take_over_prepared(QLocalSocket *socket, const Job &question);
    bool unchanged_since(const WorkspaceFiles &files, const Job &question) const;
    bool warming_up_longer_than_command_line(const QString &root) const;
    bool busy_with(const QString &root) const;
    void enqueue(Job job);
    void start_next();
    void run(const Job &job);
    void start_language_server(const QString &root, const std::function<void()> &ready);
    void analyze(const Job &job);
    void answer(const QByteArray &reply);
    void fail(const QString &reason);
    void drop_language_server();
    void check_memory();
    // Answers given (and how many of them were prepared), language servers started, the
    // workspace root, whether a question or a warm-up is under way or waiting ("busy"), how many
    // client processes use it, the process ids and the resident memory in KiB of service and
    // language server together.
    QJsonObject status() const;

    Settings m_settings;
    QLocalServer m_server;
    QList<Job> m_queue;
    std::optional<Job> m_current;
    QTimer m_idle;
    QTimer m_watchdog;
    QSet<qint64> m_clients; // processes that use the service
    QTimer m_client_check;
    std::optional<PreparedReport> m_prepared;

    LanguageServerClient *m_language_server = nullptr; // deleted later: it may be calling us
    QString m_root;
    WorkspaceFiles m_files;
    QHash<QString, int> m_open_versions; // open documents and their last version
    qint64 m_language_server_started_ms = 0;
    bool m_language_server_warm = false; // it has answered its first analysis
    int m_cold_analysis_ms = 0;          // what the last fresh one took for its first analysis
    qint64 m_started_ms = 0;
    int m_answers = 0;          // reports given to questions
    int m_prepared_answers = 0; // of which prepared before the question came
    int m_language_servers = 0; // language servers started
};
