#include "analyzer/backgroundcheck.h"

#include "analyzer/analysisenvironment.h"
#include "analyzer/analyzerlog.h"
#include "analyzer/commandlinefolder.h"
#include "analyzer/regularfile.h"
#include "common/analysisprotocol.h"

#include <QDir>
#include <QJsonDocument>

#include <algorithm>
#include <limits>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

// The largest report a check reads.
static constexpr qint64 max_report_bytes = qint64(64) * 1024 * 1024;

// The command line of a check. On Unix it leads a process group of its own (the interpreter
// probes it starts are in it), which hold() stops and lets go as a whole, and which goes with it.
struct BackgroundCheck::Running
{
    ~Running() { end(); }
    void end()
    {
#ifdef Q_OS_UNIX
        signal_group(SIGKILL);
#else
        process.kill();
#endif
    }
    void set_stopped(bool stopped)
    {
#ifdef Q_OS_UNIX
        signal_group(stopped ? SIGSTOP : SIGCONT);
#else
        Q_UNUSED(stopped); // the idle priority class leaves the machine to the rest
#endif
    }
#ifdef Q_OS_UNIX
    void signal_group(int signal) const
    {
        if (process.processId() > 0)
            ::kill(-pid_t(process.processId()), signal);
    }
#endif

    Answer answer;
    QProcess process;
    std::unique_ptr<CommandLineFolder> folder;
    QByteArray report;
    bool too_large = false;
    QTimer limit;
};

// Only on what the machine leaves over.
void BackgroundCheck::run_at_lowest_priority(QProcess *process)
{
#ifdef Q_OS_UNIX
    process->setChildProcessModifier([] {
        ::setpgid(0, 0); // a group of its own, which can be stopped and ended as one
        ::setpriority(PRIO_PROCESS, 0, 19);
#ifdef Q_OS_LINUX
        sched_param none = {};
        ::sched_setscheduler(0, SCHED_IDLE, &none);
        // The idle I/O class: IOPRIO_CLASS_IDLE (3) shifted by IOPRIO_CLASS_SHIFT (13).
        ::syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, 0, 3 << 13);
#endif
    });
#elif defined(Q_OS_WIN)
    process->setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *arguments) {
        arguments->flags |= IDLE_PRIORITY_CLASS;
    });
    // And again once it runs: not every system takes the class from the creation flags (Wine
    // does not), and a process may always lower another of its own making.
    QObject::connect(process, &QProcess::started, process, [process] {
        if (HANDLE handle =
                ::OpenProcess(PROCESS_SET_INFORMATION, FALSE, DWORD(process->processId()))) {
            ::SetPriorityClass(handle, IDLE_PRIORITY_CLASS);
            ::CloseHandle(handle);
        }
    });
#endif
}

// Whether `file` holds `text`, as the launcher read it for the question.
static bool holds(const QString &file, const QString &text)
{
    const std::optional<QByteArray> content =
        RegularFile::read(file, AnalysisProtocol::max_text_bytes);
    return content && QString::fromUtf8(*content) == text;
}

// The diagnostics of a command line report, or nullopt when `report` is not one.
static std::optional<QJsonArray> diagnostics_of(const QByteArray &report)
{
    const QJsonDocument document = QJsonDocument::fromJson(report);
    const QJsonValue diagnostics = document.object().value(QLatin1String("generalDiagnostics"));
    if (!document.isObject() || !diagnostics.isArray())
        return std::nullopt;
    return diagnostics.toArray();
}

static QString described(const QJsonValue &diagnostic)
{
    return QStringLiteral("line %1: %2")
        .arg(diagnostic[QLatin1String("range")][QLatin1String("start")][QLatin1String("line")]
                 .toInt() +
             1)
        .arg(diagnostic[QLatin1String("message")].toString().section(QLatin1Char('\n'), 0, 0));
}

// What differs between a warm answer's diagnostics and the command line's: how many each has and
// the first of each that the other lacks.
static QString difference_between(const QJsonArray &warm, const QJsonArray &command_line)
{
    const auto first_missing = [](const QJsonArray &from, const QJsonArray &in) {
        const auto found = std::find_if(from.begin(), from.end(),
                                        [&in](const QJsonValue &one) { return !in.contains(one); });
        return found == from.end() ? QStringLiteral("none") : described(*found);
    };
    return QStringLiteral(
               "the warm answer has %1 diagnostic(s), the command line's %2; only in the "
               "warm answer: %3; only in the command line's: %4")
        .arg(warm.size())
        .arg(command_line.size())
        .arg(first_missing(warm, command_line), first_missing(command_line, warm));
}

BackgroundCheck::Settings BackgroundCheck::from_environment(Settings defaults)
{
    const QString chosen = qEnvironmentVariable("QUILLMERE_ANALYZER_CHECKS").trimmed();
    if (chosen == QLatin1String("off")) {
        defaults.enabled = false;
        return defaults;
    }
    bool number = false;
    const double seconds = chosen.toDouble(&number);
    if (number && seconds >= 0)
        defaults.interval_ms =
            int(std::min(seconds * 1000, double(std::numeric_limits<int>::max())));
    return defaults;
}

BackgroundCheck::BackgroundCheck(Settings settings, std::function<bool(const QString &)> busy_given,
                                 std::function<bool(const Answer &)> holds_given, QObject *parent)
    : QObject(parent), given(std::move(settings)), busy(std::move(busy_given)),
      answer_holds(std::move(holds_given))
{
    clock.start();
    next.setSingleShot(true);
    connect(&next, &QTimer::timeout, this, &BackgroundCheck::start_due);
    go_on.setSingleShot(true);
    connect(&go_on, &QTimer::timeout, this, &BackgroundCheck::stop_or_go);
}

BackgroundCheck::~BackgroundCheck() = default;

void BackgroundCheck::note_answer(Answer answer)
{
    if (!given.enabled)
        return;
    const QString key = answer.key;
    waiting[key] = std::move(answer);
    note_activity(key);
}

void BackgroundCheck::note_activity(const QString &key)
{
    if (!given.enabled)
        return;
    last_asked = clock.elapsed();
    last_activity.insert(key, last_asked);
    stop_or_go();
    schedule();
}

// Stops the check under way, or has it go on, as the service's work and the last question say.
void BackgroundCheck::stop_or_go()
{
    const qint64 quiet_in = last_asked < 0 ? 0 : last_asked + given.quiet_ms - clock.elapsed();
    const bool stop = held || quiet_in > 0;
    if (quiet_in > 0)
        go_on.start(int(quiet_in));
    if (!check || stop == stopped)
        return;
    stopped = stop;
    check->set_stopped(stopped);
}

void BackgroundCheck::hold(bool hold_it)
{
    if (hold_it == held)
        return;
    held = hold_it;
    stop_or_go();
}

void BackgroundCheck::forget(const QString &key)
{
    waiting.remove(key);
}

qint64 BackgroundCheck::due_ms(const QString &key) const
{
    const qint64 quiet = last_activity.value(key) + given.quiet_ms;
    const auto checked = last_check.constFind(key);
    return checked == last_check.cend() ? quiet : std::max(quiet, *checked + given.interval_ms);
}

// Has the next check start when the first of the answers waiting falls due.
void BackgroundCheck::schedule()
{
    if (check || waiting.isEmpty())
        return;
    qint64 due = std::numeric_limits<qint64>::max();
    for (auto it = waiting.cbegin(); it != waiting.cend(); ++it)
        due = std::min(due, due_ms(it.key()));
    next.start(int(std::clamp<qint64>(due - clock.elapsed(), 0, std::numeric_limits<int>::max())));
}

// Starts the check of the answer that fell due first, of those whose keys have no work waiting.
void BackgroundCheck::start_due()
{
    if (check)
        return;
    const qint64 now = clock.elapsed();
    auto chosen = waiting.end();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        if (due_ms(it.key()) > now)
            continue;
        if (busy(it.key())) {
            // Work waits or is under way for it: its check waits until that is done and quiet.
            last_activity.insert(it.key(), now);
            continue;
        }
        if (chosen == waiting.end() || due_ms(it.key()) < due_ms(chosen.key()))
            chosen = it;
    }
    if (chosen == waiting.end()) {
        schedule();
        return;
    }
    const Answer answer = chosen.value();
    waiting.erase(chosen);
    start(answer);
}

void BackgroundCheck::start(const Answer &answer)
{
    if (!holds(answer.file, answer.text)) { // the file holds another text by now
        schedule();
        return;
    }
    last_check.insert(answer.key, clock.elapsed());
    ++checks_started;
    check = std::make_unique<Running>();
    check->answer = answer;
    check->folder = std::make_unique<CommandLineFolder>(
        given.runtime_folder.isEmpty() ? QDir::tempPath() : given.runtime_folder);
    // The caller's whole environment where the question brought it, as the launcher would run
    // the command line; else the language server's.
    QProcessEnvironment environment = AnalysisEnvironment::for_caller(answer.environment);
    if (!answer.process_environment.isEmpty()) {
        environment.clear();
        for (auto it = answer.process_environment.constBegin();
             it != answer.process_environment.constEnd(); ++it)
            environment.insert(it.key(), it.value().toString());
    }
    if (check->folder->is_valid()) {
        for (const char *name : {"TMPDIR", "TMP", "TEMP"})
            environment.insert(QLatin1String(name),
                               QDir::toNativeSeparators(check->folder->path()));
    }
    QProcess &process = check->process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(answer.root);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    run_at_lowest_priority(&process);
    connect(&process, &QProcess::readyReadStandardOutput, this, [this] {
        check->report += check->process.readAllStandardOutput();
        if (check->report.size() > max_report_bytes) {
            check->too_large = true;
            check->process.kill();
        }
    });
    // Ended from the event loop, not from within the process's own signal.
    const auto ended = [this] {
        QMetaObject::invokeMethod(this, &BackgroundCheck::finish, Qt::QueuedConnection);
    };
    connect(&process, &QProcess::finished, this, ended);
    connect(&process, &QProcess::errorOccurred, this, [ended](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            ended();
    });
    check->limit.setSingleShot(true);
    connect(&check->limit, &QTimer::timeout, this, [this] { check->end(); });
    check->limit.start(given.time_limit_ms);
    qCDebug(service_log) << "a background check of" << answer.file << "in" << answer.root;
    process.start(given.program,
                  given.arguments + QStringList{QDir(answer.root).relativeFilePath(answer.file),
                                                QStringLiteral("--outputjson")});
    stopped = false;
    stop_or_go();
}

void BackgroundCheck::finish()
{
    if (!check)
        return;
    const std::unique_ptr<Running> done = std::move(check);
    done->report += done->process.readAllStandardOutput();
    const Answer &answer = done->answer;
    // Exit status 1 is a report with errors; anything else is no report to compare.
    const bool reported = done->process.exitStatus() == QProcess::NormalExit &&
                          done->process.exitCode() <= 1 && !done->too_large;
    const std::optional<QJsonArray> command_line =
        reported ? diagnostics_of(done->report) : std::nullopt;
    if (!command_line || !holds(answer.file, answer.text) || !answer_holds(answer)) {
        qCDebug(service_log) << "the background check of" << answer.file
                             << "has nothing to compare";
        schedule();
        return;
    }
    ++checks_done;
    if (*command_line == answer.diagnostics) {
        qCDebug(service_log) << "the background check of" << answer.file << "agrees";
        emit agrees(answer.key);
    } else {
        ++differences_found;
        emit differs(answer, difference_between(answer.diagnostics, *command_line));
    }
    schedule();
}
