#include "analyzer/analyzerlauncher.h"

#include "analyzer/analysisenvironment.h"
#include "analyzer/analyzerlog.h"
#include "analyzer/analyzerservice.h"
#include "analyzer/commandlinefolder.h"
#include "analyzer/processstate.h"
#include "analyzer/pyrightlocation.h"
#include "analyzer/regularfile.h"
#include "analyzer/servicelocation.h"
#include "common/analysisprotocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <qt_windows.h>

#include <fcntl.h>
#include <io.h>
#endif

// Runs the Pyright command line on `arguments`. With a service folder, its temporary files go to
// a folder of its own there (see CommandLineFolder), not to the system's.
static int run_command_line(const QStringList &arguments, const char *why,
                            const QString &service_folder = QString())
{
    qCDebug(launcher_log) << "the command line answers:" << why;
    QProcess cli;
    cli.setProcessChannelMode(QProcess::ForwardedChannels);
    cli.setInputChannelMode(QProcess::ForwardedInputChannel);
    std::optional<CommandLineFolder> temporary;
    if (!service_folder.isEmpty()) {
        temporary.emplace(service_folder);
        if (temporary->is_valid()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            const QString folder = QDir::toNativeSeparators(temporary->path());
            for (const char *name : {"TMPDIR", "TMP", "TEMP"})
                environment.insert(QLatin1String(name), folder);
            cli.setProcessEnvironment(environment);
        }
    }
    cli.start(PyrightLocation::node(), PyrightLocation::command_line(arguments));
    if (!cli.waitForStarted(-1)) {
        std::fprintf(stderr, "cannot start %s: %s\n", qPrintable(PyrightLocation::node()),
                     qPrintable(cli.errorString()));
        return 3;
    }
    cli.waitForFinished(-1);
    return cli.exitCode();
}

static bool connect_to(QLocalSocket *socket, const QString &name, int timeout_ms)
{
    socket->connectToServer(name);
    return socket->waitForConnected(timeout_ms);
}

// Sends one question and returns the answer, or an empty array when there is none.
static QByteArray ask(QLocalSocket *socket, const QJsonObject &question, int timeout_ms)
{
    socket->write(QJsonDocument(question).toJson(QJsonDocument::Compact) + '\n');
    QByteArray answer;
    const QDeadlineTimer deadline(timeout_ms);
    while (socket->state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
        socket->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        answer += socket->readAll();
    }
    answer += socket->readAll();
    if (socket->state() == QLocalSocket::ConnectedState)
        return {}; // out of time: the service is stuck
    return answer;
}

#ifdef Q_OS_WIN
// Has the process that `process` starts inherit only its standard handles. Windows passes a
// child every inheritable handle of its parent; the service would otherwise keep the launcher's
// own output open for as long as it runs, and whoever reads that output (a shell pipeline, say)
// would wait for it.
static void inherit_only_standard_handles(QProcess *process)
{
    struct Inherited
    {
        STARTUPINFOEXW startup = {};
        std::vector<char> attributes;
        HANDLE handles[3] = {};
        ~Inherited()
        {
            if (startup.lpAttributeList)
                DeleteProcThreadAttributeList(startup.lpAttributeList);
        }
    };
    // Kept by the modifier until the process has been created, after the modifier returns.
    auto inherited = std::make_shared<Inherited>();
    process->setCreateProcessArgumentsModifier(
        [inherited](QProcess::CreateProcessArguments *arguments) {
            Inherited &own = *inherited;
            const STARTUPINFOW &given = *arguments->startupInfo;
            DWORD count = 0;
            for (const HANDLE handle : {given.hStdInput, given.hStdOutput, given.hStdError}) {
                if (handle && handle != INVALID_HANDLE_VALUE &&
                    std::find(own.handles, own.handles + count, handle) == own.handles + count)
                    own.handles[count++] = handle;
            }
            SIZE_T size = 0;
            InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
            own.attributes.resize(size);
            auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(own.attributes.data());
            if (count == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size))
                return; // it inherits as any child does
            if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, own.handles,
                                           count * sizeof(HANDLE), nullptr, nullptr)) {
                DeleteProcThreadAttributeList(list);
                return;
            }
            own.startup.StartupInfo = given;
            own.startup.StartupInfo.cb = sizeof(own.startup);
            own.startup.lpAttributeList = list;
            arguments->startupInfo = &own.startup.StartupInfo;
            arguments->flags |= EXTENDED_STARTUPINFO_PRESENT;
        });
}
#endif

// Starts the service and returns once it listens (or has ended, or after a bound), so that
// whoever runs next, a pass or `--stop`, finds it. With a root and a file, it warms up on them.
static void start_service(const ServiceLocation::Place &place, const QString &root = QString(),
                          const QString &file = QString())
{
    QProcess service;
    service.setProgram(QCoreApplication::applicationFilePath());
    QStringList arguments{QStringLiteral("--serve")};
    if (!root.isEmpty())
        arguments << root << file;
    service.setArguments(arguments);
    service.setWorkingDirectory(place.folder);
    service.setStandardInputFile(QProcess::nullDevice());
    service.setStandardOutputFile(QProcess::nullDevice());
    // Its log, which shows only warnings unless QT_LOGGING_RULES asks for more.
    service.setStandardErrorFile(place.folder + QStringLiteral("/service.log"));
#ifdef Q_OS_WIN
    inherit_only_standard_handles(&service);
#endif
    qint64 pid = 0;
    if (!service.startDetached(&pid)) {
        qCWarning(launcher_log) << "cannot start the service:" << service.errorString();
        return;
    }
    qCDebug(launcher_log) << "started the service, process" << pid;
    const QDeadlineTimer deadline(AnalyzerLauncher::service_start_timeout_ms);
    while (!deadline.hasExpired()) {
        QLocalSocket probe;
        if (connect_to(&probe, place.server_name, 100) || ProcessState::is_gone(pid))
            return;
        QThread::msleep(5);
    }
}

// Why no service can listen at `place`, when something that is no socket stands where its socket
// belongs (a folder, a file); empty otherwise.
static QString in_the_sockets_way(const ServiceLocation::Place &place)
{
#ifdef Q_OS_UNIX
    struct stat found = {};
    if (::lstat(QFile::encodeName(place.server_name).constData(), &found) != 0 ||
        S_ISSOCK(found.st_mode))
        return {};
    return QStringLiteral("warm checks are off: %1 stands where the analyzer's service keeps its "
                          "socket; the command line answers each check until it is removed")
        .arg(place.server_name);
#else
    Q_UNUSED(place);
    return {};
#endif
}

// A question for one file: its root, its text as read now, and the variables it is asked in.
static QJsonObject question_of(const QString &root, const QString &file, const QByteArray &source)
{
    // All of this process's variables too: the service checks its answers against the command
    // line now and then, run as this launcher would run it.
    QJsonObject process_environment;
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    for (const QString &name : own.keys())
        process_environment.insert(name, own.value(name));
    return {{QLatin1String(AnalysisProtocol::Request::root), root},
            {QLatin1String(AnalysisProtocol::Request::file), file},
            {QLatin1String(AnalysisProtocol::Request::text), QString::fromUtf8(source)},
            {QLatin1String(AnalysisProtocol::Request::environment),
             AnalysisEnvironment::of_this_process()},
            {QLatin1String(AnalysisProtocol::Request::process_environment), process_environment}};
}

// The service has no language server ready for the question: the command line is quicker this
// time, and the service warms one up once it is done. What the user should know (the service
// cannot run a language server) is written for whoever shows this program's messages.
static int answer_cold(const QStringList &arguments, const ServiceLocation::Place &place,
                       const QJsonObject &question, const QJsonDocument &answer)
{
    const QString notice = answer[QLatin1String(AnalysisProtocol::Answer::notice)].toString();
    if (!notice.isEmpty())
        std::fprintf(stderr, "%s%s\n", AnalysisProtocol::notice_prefix, qPrintable(notice));
    const int status =
        run_command_line(arguments, "the service has no language server ready", place.folder);
    QJsonObject warm_up = question;
    warm_up.remove(QLatin1String(AnalysisProtocol::Request::text));
    warm_up.remove(QLatin1String(AnalysisProtocol::Request::process_environment));
    warm_up.insert(QLatin1String(AnalysisProtocol::Request::warm_up), true);
    QLocalSocket again;
    if (connect_to(&again, place.server_name, 1000))
        ask(&again, warm_up, 5000);
    return status;
}

// With no service to ask: something else in the socket's place keeps every service from
// listening (say so, rather than start one that cannot), or none runs (answer this pass the cold
// way, then start one that warms up for the next pass: starting it only now keeps it from
// competing with the command line for the processor).
static int answer_without_service(const QStringList &arguments, const ServiceLocation::Place &place,
                                  const QString &root, const QString &file)
{
    if (const QString in_the_way = in_the_sockets_way(place); !in_the_way.isEmpty()) {
        std::fprintf(stderr, "%s%s\n", AnalysisProtocol::notice_prefix, qPrintable(in_the_way));
        return run_command_line(arguments, "the service cannot listen", place.folder);
    }
    const int status = run_command_line(arguments, "no service runs", place.folder);
    start_service(place, root, file);
    return status;
}

static int launch(const QStringList &arguments)
{
    const QString path = arguments.isEmpty() ? QString() : arguments.first();
    // The service answers one file with the JSON report; any other call is the command line's.
    if (path.isEmpty() || path.startsWith(QLatin1Char('-')) ||
        arguments != QStringList{path, QLatin1String(AnalysisProtocol::Option::report)})
        return run_command_line(arguments, "not a pass on one file with --outputjson");
    const ServiceLocation::Place place = ServiceLocation::prepare();
    if (!place.ok) {
        qCWarning(launcher_log) << "no service:" << place.error;
        return run_command_line(arguments, "no place for a service");
    }
    const QString root = QDir::currentPath();
    const QString file = QFileInfo(path).absoluteFilePath();
    // Only a regular file of bounded size goes to the service; the command line says what is
    // wrong with anything else.
    const std::optional<QByteArray> source =
        RegularFile::read(file, AnalyzerService::max_source_bytes);
    if (!source)
        return run_command_line(arguments, "not a regular file the service takes", place.folder);
    QLocalSocket socket;
    if (!connect_to(&socket, place.server_name, 1000))
        return answer_without_service(arguments, place, root, file);

    const QJsonObject question = question_of(root, file, *source);
    const QByteArray reply = ask(&socket, question, AnalysisProtocol::service_answer_ms);
    const QJsonDocument answer = QJsonDocument::fromJson(reply);
    if (answer[QLatin1String(AnalysisProtocol::Answer::cold)].toBool())
        return answer_cold(arguments, place, question, answer);
    if (!answer.isObject() || !answer.object().contains(QLatin1String("generalDiagnostics"))) {
        qCWarning(launcher_log) << "the service gave no report:"
                                << (reply.isEmpty() ? QByteArray("no answer in time")
                                                    : reply.left(200));
        return run_command_line(arguments, "the service failed", place.folder);
    }
    // The service's report is already the command line's text.
    std::fwrite(reply.constData(), 1, size_t(reply.size()), stdout);
    const int errors = answer[QLatin1String("summary")][QLatin1String("errorCount")].toInt();
    return errors > 0 ? 1 : 0;
}

// The value after `option` in `arguments` as a process id, or 0.
static qint64 client_of(const QStringList &arguments)
{
    const int at = arguments.indexOf(QLatin1String(AnalysisProtocol::Option::client));
    return at < 0 ? 0 : arguments.value(at + 1).toLongLong();
}

// Hands `request` to the service, started first when none runs, without waiting for any
// analysis: the service acknowledges at once.
static int hand_over(QJsonObject request, const QStringList &arguments)
{
    const ServiceLocation::Place place = ServiceLocation::prepare();
    if (!place.ok)
        return 1;
    if (const qint64 client = client_of(arguments))
        request.insert(QLatin1String(AnalysisProtocol::Request::client_pid), client);
    request.insert(QLatin1String(AnalysisProtocol::Request::environment),
                   AnalysisEnvironment::of_this_process());
    QLocalSocket socket;
    if (!connect_to(&socket, place.server_name, 1000)) {
        start_service(place);
        if (!connect_to(&socket, place.server_name, 1000))
            return 1;
    }
    return ask(&socket, request, 5000).isEmpty() ? 1 : 0;
}

// "--warm-up": a language server ready for the working directory before its first pass.
static int warm_up(const QStringList &arguments)
{
    const QString root = QDir::currentPath();
    return hand_over({{QLatin1String(AnalysisProtocol::Request::warm_up), true},
                      {QLatin1String(AnalysisProtocol::Request::if_needed), true},
                      {QLatin1String(AnalysisProtocol::Request::root), root},
                      {QLatin1String(AnalysisProtocol::Request::file),
                       QDir(root).absoluteFilePath(QLatin1String(AnalysisProtocol::scratch_file))}},
                     arguments);
}

// "--prepare FILE": the text on standard input, analysed as FILE ahead of the pass that will ask.
static int prepare(const QStringList &arguments)
{
    QFile input;
#ifdef Q_OS_WIN
    // The text as the editor encoded it, CR LF and all, as the pass reads it from the file: the C
    // runtime's text mode would turn CR LF into LF, and the prepared report would never match.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    if (arguments.size() < 2 || !input.open(stdin, QIODevice::ReadOnly))
        return 2;
    // A pipe hands its content over a piece at a time: read up to the end. A text larger than the
    // service reads itself is left to the pass.
    QByteArray text;
    while (text.size() <= AnalyzerService::max_source_bytes) {
        const QByteArray piece = input.read(AnalyzerService::max_source_bytes + 1 - text.size());
        if (piece.isEmpty())
            break;
        text += piece;
    }
    if (text.size() > AnalyzerService::max_source_bytes)
        return 2;
    const QString root = QDir::currentPath();
    return hand_over({{QLatin1String(AnalysisProtocol::Request::prepare), true},
                      {QLatin1String(AnalysisProtocol::Request::root), root},
                      {QLatin1String(AnalysisProtocol::Request::file),
                       QDir(root).absoluteFilePath(arguments.at(1))},
                      {QLatin1String(AnalysisProtocol::Request::text), QString::fromUtf8(text)}},
                     arguments);
}

#ifdef Q_OS_WIN
// Qt gives the messages of a program without a console to the debugger; the service's go to its
// standard error, its log file, as on other systems.
static void log_to_standard_error(QtMsgType type, const QMessageLogContext &context,
                                  const QString &message)
{
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    std::fflush(stderr);
}
#endif

static int serve(const QStringList &arguments)
{
#ifdef Q_OS_UNIX
    ::setsid(); // leave the launcher's session and terminal
#endif
#ifdef Q_OS_WIN
    qInstallMessageHandler(log_to_standard_error);
#endif
    const ServiceLocation::Place place = ServiceLocation::prepare();
    if (!place.ok) {
        qCWarning(service_log) << "no place to run in:" << place.error;
        return 1;
    }
    QLockFile lock(place.lock_file);
    if (!lock.tryLock(0)) {
        qCDebug(service_log) << "another service is already running";
        return 0;
    }

    AnalyzerService::Settings settings;
    settings.pool.program = PyrightLocation::node();
    settings.pool.arguments = {
        // Every pass turns the previous pass's syntax tree and types into garbage, and by
        // default the engine lets its heap grow to nearly twice its size after the first pass
        // before it collects it. Growing by at most 100% after each full collection keeps the
        // service near its first size, for a few percent of the pass's time.
        QStringLiteral("--heap-growing-percent=100"),
        // A young generation of 2 MiB rather than up to 32: the larger one is kept committed,
        // nearly empty, while the server waits (a quarter of its memory at rest), for checks
        // about as quick.
        QStringLiteral("--max-semi-space-size=2"),
        PyrightLocation::language_server_script(),
        QStringLiteral("--stdio"),
    };
    settings.version = QStringLiteral(QUILLMERE_PYRIGHT_VERSION);
    settings.pool.runtime_folder = place.folder;
    BackgroundCheck::Settings check;
    check.program = PyrightLocation::node();
    check.arguments = PyrightLocation::command_line({});
    check.runtime_folder = place.folder;
    settings.background_check = BackgroundCheck::from_environment(check);
    AnalyzerService service(settings);
    QString error;
    if (!service.listen(place.server_name, &error)) {
        qCWarning(service_log) << "cannot listen on" << place.server_name << ":" << error;
        return 1;
    }
    qCDebug(service_log) << "listening on" << place.server_name;
    QObject::connect(&service, &AnalyzerService::finished, QCoreApplication::instance(),
                     &QCoreApplication::quit, Qt::QueuedConnection);
    if (arguments.size() == 2)
        service.warm_up(arguments.at(0), arguments.at(1));
    return QCoreApplication::exec();
}

static int status()
{
    const ServiceLocation::Place place = ServiceLocation::prepare();
    QLocalSocket socket;
    if (!place.ok || !connect_to(&socket, place.server_name, 1000))
        return 1;
    const QByteArray answer =
        ask(&socket, QJsonObject{{QLatin1String(AnalysisProtocol::Request::status), true}}, 10000);
    std::fwrite(answer.constData(), 1, size_t(answer.size()), stdout);
    std::fputc('\n', stdout);
    return answer.isEmpty() ? 1 : 0;
}

// Ends the service that holds `lock` by force, for one that cannot be reached or does not stop
// when asked; true once the lock is free.
static bool end_by_force(QLockFile *lock)
{
#ifdef Q_OS_UNIX
    qint64 pid = 0;
    QString host, application;
    if (!lock->getLockInfo(&pid, &host, &application) || pid <= 0)
        return false;
    qCWarning(launcher_log) << "the service does not stop: ending process" << pid;
    ::kill(pid_t(pid), SIGKILL);
    return lock->tryLock(10000); // the lock of a process that is gone is stale
#else
    Q_UNUSED(lock);
    return false;
#endif
}

static int stop()
{
    const ServiceLocation::Place place = ServiceLocation::prepare();
    if (!place.ok) {
        qCWarning(launcher_log) << "no service:" << place.error;
        return 0;
    }
    QLocalSocket socket;
    const bool answered =
        connect_to(&socket, place.server_name, 1000) &&
        !ask(&socket, QJsonObject{{QLatin1String(AnalysisProtocol::Request::stop), true}}, 10000)
             .isEmpty();
    // Wait until the service has let go of its lock, so that it is really gone.
    QLockFile lock(place.lock_file);
    if (lock.tryLock(answered ? 10000 : 0))
        return 0;
    return end_by_force(&lock) ? 0 : 1;
}

static int help()
{
    std::printf(
        "Usage: quillmere-analyzer FILE [PYRIGHT-OPTION...]\n"
        "       quillmere-analyzer --status | --stop | --help\n"
        "\n"
        "The warm analyzer of Quillmere IDE. Called like the Pyright command line\n"
        "(\"quillmere-analyzer temp_analysis.py --outputjson\"), it checks FILE with the current\n"
        "folder as the workspace and prints the report Pyright would print, asking a resident\n"
        "service of this user that keeps Pyright's language server running. When no service\n"
        "runs, or it has nothing ready for this folder, Pyright's command line answers and the\n"
        "service is started or told to warm up for the next call. The service ends by itself\n"
        "after 10 minutes without a request. Called with an option first, the arguments go to\n"
        "Pyright's command line unchanged.\n"
        "\n"
        "  --status  print what the running service has done (exit status 1: none runs)\n"
        "  --stop    end the running service\n"
        "  --serve [ROOT FILE]\n"
        "            run the service (the launcher starts it this way by itself)\n"
        "  --warm-up [--client PID]\n"
        "            have a language server ready for the current folder; do not wait\n"
        "  --prepare FILE [--client PID]\n"
        "            check the text on standard input as FILE ahead of the call that will ask\n"
        "            for it; do not wait. PID: the editor's process, which the service\n"
        "            outlives by a few seconds at most\n"
        "  --help    print this text\n"
        "\n"
        "Environment:\n"
        "  QUILLMERE_ANALYZER_RUNTIME_DIR  the service's folder, open to its user only\n"
        "                                  (default: $XDG_RUNTIME_DIR/quillmere-analyzer)\n"
        "\n"
        "Pyright %s: %s\n"
        "Node.js: %s\n",
        QUILLMERE_PYRIGHT_VERSION, qPrintable(PyrightLocation::package_folder()),
        qPrintable(PyrightLocation::node()));
    return 0;
}

namespace AnalyzerLauncher {

int main(const QStringList &arguments)
{
    if (arguments.value(0) == QLatin1String("--serve"))
        return serve(arguments.mid(1));
    if (arguments.value(0) == QLatin1String("--stop"))
        return stop();
    if (arguments.value(0) == QLatin1String("--status"))
        return status();
    if (arguments.value(0) == QLatin1String(AnalysisProtocol::Option::warm_up))
        return warm_up(arguments);
    if (arguments.value(0) == QLatin1String(AnalysisProtocol::Option::prepare))
        return prepare(arguments);
    if (arguments.value(0) == QLatin1String("--help") || arguments.value(0) == QLatin1String("-h"))
        return help();
    return launch(arguments);
}

} // namespace AnalyzerLauncher
