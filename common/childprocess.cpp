#include "common/childprocess.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <memory>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace {

// Keeps the beginning and the end of a stream within a limit and counts what falls between, so
// that memory stays bounded however much is fed in. Half of the limit goes to each end.
class Capture
{
public:
    explicit Capture(ChildProcess::Limit limit)
    {
        const qsizetype unbounded = std::numeric_limits<qsizetype>::max() / 4;
        bytes = limit.bytes < 0 ? unbounded : limit.bytes / 2;
        lines = limit.lines < 0 ? unbounded : std::max<qsizetype>(1, limit.lines / 2);
    }

    void add(const QByteArray &chunk)
    {
        const qsizetype taken = head_full ? 0 : take_into_head(chunk);
        if (taken == chunk.size())
            return;
        head_full = true;
        tail.append(chunk.constData() + taken, chunk.size() - taken);
        if (tail.size() > 2 * bytes) // trimmed in large steps, so each byte moves only a few times
            drop_from_tail(tail.size() - bytes);
    }

    // Brings the tail within the line limit and moves both cuts to line breaks (or, in a line
    // without end, to character boundaries).
    void finish()
    {
        drop_from_tail(tail.size() - bytes);
        qsizetype found = 0;
        for (qsizetype i = tail.size() - 2; i >= 0; --i) {
            if (tail.at(i) == '\n' && ++found == lines) {
                drop_from_tail(i + 1);
                break;
            }
        }
        if (dropped_bytes == 0)
            return;
        if (!dropped_line_end) {
            // The cut fell inside a line: start at the next line, unless that leaves nothing (the
            // end is one long line), and then inside the line, at a character.
            const qsizetype line_end = tail.indexOf('\n');
            qsizetype start = line_end + 1;
            if (line_end < 0 || start == tail.size()) {
                start = 0;
                while (start < tail.size() && is_continuation(tail.at(start)))
                    ++start;
            }
            drop_from_tail(start);
        }
        qsizetype end = head.lastIndexOf('\n') + 1;
        if (end == 0) { // leave out a last character cut short
            end = head.size();
            qsizetype lead = end - 1;
            while (lead > 0 && is_continuation(head.at(lead)))
                --lead;
            const auto byte = lead >= 0 ? static_cast<unsigned char>(head.at(lead)) : 0;
            const qsizetype length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            if (lead >= 0 && end - lead < length)
                end = lead;
        }
        dropped_bytes += head.size() - end;
        head.truncate(end);
    }

    QByteArray head;
    QByteArray tail;
    qint64 dropped_bytes = 0;
    qint64 dropped_lines = 0;

private:
    static bool is_continuation(char byte)
    {
        return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
    }

    // Appends to the head as much of `chunk` as its limits allow; returns how much that was.
    qsizetype take_into_head(const QByteArray &chunk)
    {
        if (head_lines >= lines)
            return 0;
        qsizetype take = std::min(chunk.size(), bytes - head.size());
        for (qsizetype i = chunk.indexOf('\n'); i >= 0 && i < take;
             i = chunk.indexOf('\n', i + 1)) {
            if (++head_lines == lines) {
                take = i + 1;
                break;
            }
        }
        head.append(chunk.constData(), take);
        return take;
    }

    void drop_from_tail(qsizetype count)
    {
        if (count <= 0)
            return;
        dropped_bytes += count;
        dropped_lines += std::count(tail.cbegin(), tail.cbegin() + count, '\n');
        dropped_line_end = tail.at(count - 1) == '\n';
        tail.remove(0, count);
    }

    qsizetype bytes = 0; // for each end
    qsizetype lines = 0; // for each end
    qsizetype head_lines = 0;
    bool head_full = false;
    bool dropped_line_end = true;
};

// The program of one run as the waiting thread sees it: the runner thread announces it once
// started and withdraws it once ended; the waiting thread signals it meanwhile. Signals go to the
// program's whole process group (its job on Windows), which exists as long as any member does.
class RunningProgram
{
public:
    RunningProgram()
    {
#ifdef Q_OS_WIN
        // Every process of the job ends when its last handle closes, this process's end included.
        job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job)
            SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
#endif
    }
    ~RunningProgram()
    {
#ifdef Q_OS_WIN
        if (job)
            CloseHandle(job);
#endif
    }
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;

    // Makes `process` start in a process group of its own that ends with this process.
    void prepare(QProcess &process)
    {
#ifdef Q_OS_UNIX
        const pid_t parent = ::getpid();
        process.setChildProcessModifier([parent] {
            // A session of its own: a group to signal as a whole, and no controlling terminal, so
            // that it still reads the inherited standard input instead of being stopped for it.
            ::setsid();
            // Started in the background of a shell, this process ignores SIGINT, and so would the
            // program; it gets it as a program started from a terminal does, so that a stop lets
            // Python end with KeyboardInterrupt and print what it still holds.
            ::signal(SIGINT, SIG_DFL);
#ifdef Q_OS_LINUX
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) // the parent ended before the signal was asked for
                ::_exit(127);
#endif
        });
#else
        Q_UNUSED(process);
#endif
    }

    // Called by the runner thread once the program runs, and with 0 once it has ended.
    void announce(qint64 id)
    {
        const QMutexLocker lock(&mutex);
#ifdef Q_OS_WIN
        if (id != 0 && job) {
            HANDLE handle = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, DWORD(id));
            if (handle) {
                AssignProcessToJobObject(job, handle);
                CloseHandle(handle);
            }
        }
#endif
        if (id == 0 && (stopped || timed_out))
            signal_locked(Kill); // what the program started and left behind
        pid = id;
        if (pid != 0 && stopped)
            signal_locked(killed ? Kill : Interrupt);
    }

    // Called by the waiting thread.
    void stop()
    {
        const QMutexLocker lock(&mutex);
        if (stopped)
            return;
        stopped = true;
        signal_locked(Interrupt);
    }
    void kill()
    {
        const QMutexLocker lock(&mutex);
        signal_locked(Kill);
    }
    void stop_at_once()
    {
        const QMutexLocker lock(&mutex);
        stopped = true;
        killed = true;
        signal_locked(Kill);
    }
    void time_out()
    {
        const QMutexLocker lock(&mutex);
        timed_out = true;
        signal_locked(Kill);
    }

    bool was_stopped()
    {
        const QMutexLocker lock(&mutex);
        return stopped;
    }
    bool has_timed_out()
    {
        const QMutexLocker lock(&mutex);
        return timed_out;
    }

private:
    enum Signal { Interrupt, Kill };

    void signal_locked(Signal what)
    {
#ifdef Q_OS_WIN
        Q_UNUSED(what); // no gentler way to end a whole job
        if (job)
            TerminateJobObject(job, 1);
#else
        if (pid > 0)
            ::kill(-static_cast<pid_t>(pid), what == Interrupt ? SIGINT : SIGKILL);
#endif
    }

    QMutex mutex;
    qint64 pid = 0;
    bool stopped = false;
    bool killed = false;
    bool timed_out = false;
#ifdef Q_OS_WIN
    HANDLE job = nullptr;
#endif
};

// The runs each thread is waiting for, innermost last.
thread_local QList<ChildProcess::Run *> waiting_runs;

} // namespace

static bool has_path(const QString &program)
{
#ifdef Q_OS_WIN
    return program.contains(QLatin1Char('/')) || program.contains(QLatin1Char('\\'));
#else
    return program.contains(QLatin1Char('/'));
#endif
}

static QString decode_output(const QByteArray &bytes, bool *undecodable)
{
    QStringDecoder decoder(QStringDecoder::System);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        *undecodable = true;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

static QString text_of(Capture &capture, ChildProcess::Omission *omitted, bool *undecodable)
{
    capture.finish();
    if (capture.dropped_bytes == 0)
        return decode_output(capture.head + capture.tail, undecodable);
    QString text = decode_output(capture.head, undecodable);
    *omitted = {text.size(), capture.dropped_bytes, capture.dropped_lines};
    return text + decode_output(capture.tail, undecodable);
}

namespace ChildProcess {

struct Run::Private
{
    explicit Private(Limit limit) : output(limit), error(limit) {}

    QString executable;
    QStringList arguments;
    QProcessEnvironment environment;
    int time_limit_ms = -1;
    Capture output;
    Capture error;
    RunningProgram running;
    bool crashed = false;
    bool finished = false;
    Result result;
    // The process is run in a thread of its own whose event loop takes each piece of output as
    // it arrives, so that little is ever held beyond what is kept; the thread that made the run
    // goes on with its own events meanwhile. (The process object's own waiting calls go on
    // reading one output as long as it streams, holding all of it.)
    std::unique_ptr<QThread> runner;
    // A stop asks first; what is still running a second later is killed.
    QTimer kill_timer;
    QTimer limit_timer;

    void run_program()
    {
        QProcess process;
        process.setInputChannelMode(QProcess::ForwardedInputChannel);
        if (!environment.isEmpty())
            process.setProcessEnvironment(environment);
        running.prepare(process);
        QEventLoop loop;
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &loop,
                         [&] { output.add(process.readAllStandardOutput()); });
        QObject::connect(&process, &QProcess::readyReadStandardError, &loop,
                         [&] { error.add(process.readAllStandardError()); });
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        process.start(executable, arguments);
        if (!process.waitForStarted(-1)) {
            result.error = process.errorString();
            return;
        }
        result.started = true;
        running.announce(process.processId());
        if (process.state() != QProcess::NotRunning) // otherwise it has told its end already
            loop.exec();
        running.announce(0);
        output.add(process.readAllStandardOutput());
        error.add(process.readAllStandardError());
        result.exit_code = process.exitCode();
        crashed = process.exitStatus() == QProcess::CrashExit;
    }

    void collect()
    {
        finished = true;
        kill_timer.stop();
        limit_timer.stop();
        if (!result.started)
            return;
        result.stopped = running.was_stopped();
        result.timed_out = running.has_timed_out();
        if (crashed && !result.stopped && !result.timed_out)
            result.signal = result.exit_code;
        result.standard_output =
            text_of(output, &result.standard_output_omitted, &result.undecodable_output);
        result.standard_error =
            text_of(error, &result.standard_error_omitted, &result.undecodable_output);
    }
};

Run::Run(const QString &program, QStringList arguments, Limit limit, int time_limit_ms,
         QProcessEnvironment environment, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>(limit))
{
    // Bare names are looked up on the search path here, so that a program of the same name in
    // the working directory is never picked up instead.
    d->executable = has_path(program) ? program : QStandardPaths::findExecutable(program);
    if (d->executable.isEmpty())
        d->result.error =
            QStringLiteral("no program \"%1\" on the program search path").arg(program);
    d->arguments = std::move(arguments);
    d->environment = std::move(environment);
    d->time_limit_ms = time_limit_ms;
    d->kill_timer.setSingleShot(true);
    d->kill_timer.setInterval(1000);
    connect(&d->kill_timer, &QTimer::timeout, this, [this] { d->running.kill(); });
    d->limit_timer.setSingleShot(true);
    d->limit_timer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5% early
    connect(&d->limit_timer, &QTimer::timeout, this, [this] {
        d->running.time_out();
        give_up_waiting_later();
    });
}

// Once a killed program had ample time to end, the runner stops waiting for the process object to
// tell its end (under Wine it was seen never to tell), so that the run ends in every case; the
// process object then ends the program itself as it goes.
void Run::give_up_waiting_later()
{
    QTimer::singleShot(1000, this, [this] {
        if (!d->finished && d->runner)
            d->runner->quit();
    });
}

Run::~Run()
{
    if (d->runner && d->runner->isRunning()) {
        d->running.stop_at_once();
        // As give_up_waiting_later does, which has no turn once the run goes.
        if (!d->runner->wait(1000)) {
            d->runner->quit();
            d->runner->wait();
        }
    }
}

void Run::start()
{
    if (d->runner || d->finished)
        return;
    if (d->executable.isEmpty()) {
        d->finished = true;
        QMetaObject::invokeMethod(this, &Run::finished, Qt::QueuedConnection);
        return;
    }
    d->runner.reset(QThread::create([this] { d->run_program(); }));
    connect(d->runner.get(), &QThread::finished, this, &Run::complete);
    if (d->time_limit_ms >= 0)
        d->limit_timer.start(d->time_limit_ms);
    d->runner->start();
}

void Run::complete()
{
    if (d->finished)
        return;
    d->runner->wait();
    d->collect();
    emit finished();
}

void Run::stop()
{
    if (d->finished || !d->runner)
        return;
    d->running.stop();
    if (!d->kill_timer.isActive())
        d->kill_timer.start();
}

void Run::kill()
{
    if (d->finished || !d->runner)
        return;
    d->running.stop_at_once();
    give_up_waiting_later();
}

bool Run::is_finished() const
{
    return d->finished;
}

const Result &Run::result() const
{
    return d->result;
}

void Run::wait_blocking()
{
    if (d->finished)
        return;
    if (!d->runner) {
        if (d->executable.isEmpty()) {
            d->finished = true;
            return;
        }
        d->runner.reset(QThread::create([this] { d->run_program(); }));
        d->runner->start();
    }
    d->runner->wait();
    d->collect();
}

Result run(const QString &program, const QStringList &arguments, Limit limit, int time_limit_ms,
           const QProcessEnvironment &environment)
{
    Run child(program, arguments, limit, time_limit_ms, environment);
    if (!QCoreApplication::instance()) {
        child.wait_blocking();
        return child.result();
    }
    QEventLoop loop;
    QObject::connect(&child, &Run::finished, &loop, &QEventLoop::quit);
    waiting_runs.append(&child);
    child.start();
    if (!child.is_finished())
        loop.exec();
    waiting_runs.removeLast();  // runs started meanwhile have ended before this one returns
    if (!child.is_finished()) { // the loop was told to end early: the application is quitting
        child.kill();
        child.wait_blocking();
    }
    return child.result();
}

void stop()
{
    for (Run *run : std::as_const(waiting_runs))
        run->stop();
}

int waiting()
{
    return int(waiting_runs.size());
}

} // namespace ChildProcess
