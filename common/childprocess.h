#pragma once

#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

// Runs a program to completion and captures what it printed.
//
// The program is started directly (no shell, the arguments passed as they are) in the current
// working directory, with the environment and the standard input of this process. A name without
// a path is looked up on the program search path only. The call waits for the program to end, for
// `time_limit_ms` at most when one is given; both outputs come back decoded in the locale's
// encoding with CR LF and lone CR turned into "\n".
//
// `run` waits for the program; while it waits, the calling thread's event loop goes on (timers,
// posted events, the window system's messages), so a window stays painted; a caller on a GUI
// thread keeps the user's input away meanwhile (InputBlock). `stop` ends the waiting runs early.
// `Run` is the same run without the wait: it tells when the program has ended. The program and
// everything it starts form a process group of their own (on Windows, a job), which a stop, a kill
// or the time limit ends as a whole; the program never outlives this process, even one that is
// killed (Linux: a parent-death signal; Windows: the job ends with its last handle).
//
// However much the program prints, what is kept of each output is bounded by `Limit`: when an
// output is longer, its beginning and its end are kept, cut at line breaks where there are any,
// and what lies between is only counted.
namespace ChildProcess {

struct Limit
{
    qsizetype bytes = -1; // at most this many bytes of each output are kept; -1: all of it
    qsizetype lines = -1; // and at most this many lines; -1: any number
};

// The part of an output that was left out: it stood at `at` in the kept text.
struct Omission
{
    qsizetype at = -1; // -1 when nothing was left out
    qint64 bytes = 0;
    qint64 lines = 0; // line breaks within the part left out
};

struct Result
{
    bool started = false;
    QString error; // why the program could not be started, when !started
    QString standard_output;
    QString standard_error;
    Omission standard_output_omitted;
    Omission standard_error_omitted;
    int exit_code = -1;
    // The signal that ended the program (on Windows, the exception code of a crash); 0 when it
    // exited by itself or was ended by `stop` or the time limit.
    int signal = 0;
    bool stopped = false;            // ended by `stop`
    bool timed_out = false;          // ended by the time limit
    bool undecodable_output = false; // an output held bytes invalid in the locale's encoding
};

// `environment` replaces this process's environment for the program; an empty one (the default)
// leaves the program this process's own.
Result run(const QString &program, const QStringList &arguments, Limit limit = {},
           int time_limit_ms = -1, const QProcessEnvironment &environment = {});

// One run of a program that nobody waits for: `start` returns at once, and `finished` is emitted
// on the thread that made the object once the program has ended and `result` is complete (also
// when it could not be started). Destroying a run that has not finished kills its program.
class Run : public QObject
{
    Q_OBJECT

public:
    Run(const QString &program, QStringList arguments, Limit limit = {}, int time_limit_ms = -1,
        QProcessEnvironment environment = {}, QObject *parent = nullptr);
    ~Run() override;
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    void start();
    // Asks the program to end (SIGINT to its process group) and kills the group a second later,
    // or at once once the program itself has ended; the result says `stopped`.
    void stop();
    // Ends the program and everything it started at once; the result says `stopped`.
    void kill();
    bool is_finished() const;
    const Result &result() const;
    // Without an event loop: waits for the program to end, blocking the thread.
    void wait_blocking();

signals:
    void finished();

private:
    void complete();
    void give_up_waiting_later();

    struct Private;
    std::unique_ptr<Private> d;
};

// Stops the programs that this thread's runs are waiting for: each is asked to end (SIGINT to its
// process group, as Ctrl+C in a terminal would) and its whole group is killed a second later, or
// at once once the program itself has ended. Their runs return with `stopped` set and whatever
// the programs printed until then. Nothing happens when no run waits.
void stop();

// How many runs this thread is waiting for (more than one only when a run starts while another
// waits, from the event loop that goes on meanwhile).
int waiting();

} // namespace ChildProcess
