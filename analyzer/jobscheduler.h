#pragma once

#include <QJsonObject>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <optional>

// One piece of the service's work for one language server (its key: root and environment).
struct Job
{
    enum class Kind {
        Question, // a launcher's: its report is answered to `client`
        Prepare,  // a text analysed ahead of its question: its report is kept (and answered to
                  // `client` when a question has taken it over)
        WarmUp    // a language server made ready; nothing is answered
    };
    Kind kind = Kind::Question;
    QPointer<QLocalSocket> client; // who waits for the report, if anyone
    QString key;
    QString root;
    QString file;
    QString text;
    QJsonObject environment;         // the caller's variables that decide the answer
    QJsonObject process_environment; // a question's: all of the caller's variables
    int generation = 0;              // of the workspace, as the job last looked at it
    qint64 started_ms = 0;           // since the epoch, when it started
    // Whether its report goes to somebody, now or later.
    bool answers() const { return kind == Kind::Prepare || client; }
};

// The service's work, as clangd's scheduler has it for files: the jobs of each language server
// run one at a time, in order of arrival, and those of different servers side by side, so that no
// job waits for another server's work.
//
// add() queues a job; a newer text of the same file waiting to be prepared replaces the older
// (never one under way). start_next() starts, for each key without a job under way, its oldest
// job worth doing (see worth_doing(), the one rule for what is skipped) and hands it to `run`; a
// job that would start a language server (a warm-up or a preparation for a key without one) waits
// while `may_start_server` says there is no room. A job under way is ended by finish(), or, when
// it has not ended within the bound it was started with, `overdue` tells its key.
class JobScheduler : public QObject
{
    Q_OBJECT

public:
    struct Rules
    {
        std::function<bool(const QString &key)> has_server;
        std::function<bool()> may_start_server;
        std::function<void(Job *job)> run;
        int time_limit_ms = 60 * 1000; // for a job from its start, unless set_time_limit() says
    };

    explicit JobScheduler(Rules rules, QObject *parent = nullptr);

    void add(Job job);
    void start_next();
    // Ends the job under way for `key`, and returns it.
    std::optional<Job> finish(const QString &key);
    // The job under way for `key` is overdue `ms` from now, in place of its bound so far.
    void set_time_limit(const QString &key, int ms);

    Job *under_way(const QString &key);
    const Job *under_way(const QString &key) const;
    // The waiting preparation of exactly this text, which a question may take over.
    Job *waiting_preparation(const QString &key, const QString &file, const QString &text);
    // Whether a job waits or is under way for `key`; for any key.
    bool busy(const QString &key) const;
    bool busy() const { return !queue.isEmpty() || !started.empty(); }

    // Whether `job`, taken from the queue, is still worth doing while `waiting` (the jobs behind it
    // for the same key) wait: a warm-up is not once a question or a text to prepare waits (they
    // warm the server up as well), a preparation nobody has taken over is not once a question
    // waits (its text is older than the question's), and a question whose launcher has gone (its
    // window stopped it) answers nobody.
    static bool worth_doing(const Job &job, const QList<Job> &waiting);

signals:
    void overdue(const QString &key);

private:
    struct Started
    {
        Job job;
        QTimer *limit = nullptr;
    };
    void start(Job job);

    Rules rules;
    QList<Job> queue;
    std::map<QString, Started> started;
};
