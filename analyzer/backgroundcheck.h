#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class CommandLineFolder;

// The service's own check of its warm answers against the pinned command line, for what no rule
// of its own foresaw: now and then the last warm answer of a language server is asked of the
// command line again, in the answer's folder and with the caller's environment, and when the two
// differ the language server no longer answers.
//
// Each warm answer is noted (note_answer()); the newest of each language server (its key) is the
// one checked. A check runs when the machine has room and nobody waits for it: at the lowest
// processor priority (SCHED_IDLE and nice 19, with idle I/O priority on Linux; the idle priority
// class on Windows), one at a time, never for a key with work waiting or under way (`busy`) or
// asked about (note_activity()) in the last `quiet_ms`, and no sooner than `interval_ms` after the
// key's last check began, so at most one per key per interval while answers keep coming; and a
// check under way stands still (its processes stopped, on Unix) while the service works on
// anything (hold()) and until `quiet_ms` have passed since anything was asked of it, so that no
// answer waits for it, nor the answer that usually follows a text handed over. A check is of the
// text the answer was for, and only while the file on disk still holds that text. Its
// report is compared with the answer's diagnostics only while `answer_holds` says the answer's
// ground is as it was (nothing the service can see changed since), so that a difference is one the
// service could not see: then `differs` tells the key and what differed, else `agrees`. A check
// that cannot run or whose report is not one (the command line failed, the text changed) tells
// nothing.
class BackgroundCheck : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        bool enabled = true;
        int interval_ms = 60 * 1000;
        int quiet_ms = 3 * 1000;
        int time_limit_ms = 10 * 60 * 1000; // a check that takes longer is given up
        QString program;                    // Node.js
        QStringList arguments;              // those that run the command line, before the file's
        QString runtime_folder;             // where the command line's temporary folders go
    };
    // The settings a user chose in the environment: QUILLMERE_ANALYZER_CHECKS "off", or the least
    // number of seconds between two checks of one folder.
    static Settings from_environment(Settings defaults);
    // Has the program `process` starts run at the priority a check runs at.
    static void run_at_lowest_priority(QProcess *process);

    // A warm answer, as the service gave it.
    struct Answer
    {
        QString key;  // the language server's
        QString root; // the working directory asked in
        QString file;
        QString text;
        QJsonObject environment;         // the caller's variables that decide the answer
        QJsonObject process_environment; // all of the caller's, where the question sent them
        QJsonArray diagnostics;
        int generation = 0; // of the language server's workspace when it answered
    };

    BackgroundCheck(Settings settings, std::function<bool(const QString &key)> busy,
                    std::function<bool(const Answer &)> answer_holds, QObject *parent = nullptr);
    ~BackgroundCheck() override;

    void note_answer(Answer answer);
    void note_activity(const QString &key);
    // Stops the check under way, and any that starts, until it is let go again (false).
    void hold(bool held);
    // Forgets what was noted for `key` (its language server has gone).
    void forget(const QString &key);

    const Settings &settings() const { return given; }
    int checks() const { return checks_done; }
    int started() const { return checks_started; }
    int differences() const { return differences_found; }
    bool running() const { return bool(check); }

signals:
    void differs(const BackgroundCheck::Answer &answer, const QString &difference);
    void agrees(const QString &key);

private:
    struct Running;
    void schedule();
    void start_due();
    void stop_or_go();
    void start(const Answer &answer);
    void finish();
    qint64 due_ms(const QString &key) const;

    Settings given;
    std::function<bool(const QString &)> busy;
    std::function<bool(const Answer &)> answer_holds;
    QHash<QString, Answer> waiting;       // the newest answer of each key, not checked yet
    QHash<QString, qint64> last_activity; // ms on `clock`
    QHash<QString, qint64> last_check;    // ms on `clock`, when the key's last check began
    QElapsedTimer clock;
    qint64 last_asked = -1; // ms on `clock`, when anything was last asked
    QTimer next;
    QTimer go_on; // lets a check stopped by a question go on once it is quiet again
    std::unique_ptr<Running> check;
    bool held = false;
    bool stopped = false;
    int checks_started = 0;
    int checks_done = 0;
    int differences_found = 0;
};

Q_DECLARE_METATYPE(BackgroundCheck::Answer)
