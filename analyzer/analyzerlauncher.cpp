#include "analyzer/analyzerlauncher.h"

#include "analyzer/analyzerlog.h"
#include "analyzer/analyzerservice.h"
#include "analyzer/regularfile.h"
#include "analyzer/servicelocation.h"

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

#include <cstdio>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <unistd.h>
#endif

static int run_command_line(const QStringList &arguments, const char *why)
{
    qCDebug(launcher_log) << "the command line answers:" << why;
    QProcess cli;
    cli.setProcessChannelMode(QProcess::ForwardedChannels);
    cli.setInputChannelMode(QProcess::ForwardedInputChannel);
    cli.start(QStringLiteral(QUILLMERE_PYRIGHT_CLI), arguments);
    if (!cli.waitForStarted(-1)) {
        std::fprintf(stderr, "cannot start %s: %s\n", QUILLMERE_PYRIGHT_CLI,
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

static bool process_is_gone(qint64 pid)
{
#ifdef Q_OS_UNIX
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
#else
    Q_UNUSED(pid);
    return false; // the time bound ends the wait
#endif
}

// Starts the service and returns once it listens (or has ended, or after a bound), so that
// whoever runs next, a pass or `--stop`, finds it.
static void start_service(const QString &root, const QString &file,
                          const ServiceLocation::Place &place)
{
    QProcess service;
    service.setProgram(QCoreApplication::applicationFilePath());
    service.setArguments({QStringLiteral("--serve"), root, file});
    service.setWorkingDirectory(place.folder);
    service.setStandardInputFile(QProcess::nullDevice());
    service.setStandardOutputFile(QProcess::nullDevice());
    // Its log, which shows only warnings unless QT_LOGGING_RULES asks for more.
    service.setStandardErrorFile(place.folder + QStringLiteral("/service.log"));
    qint64 pid = 0;
    if (!service.startDetached(&pid)) {
        qCWarning(launcher_log) << "cannot start the service:" << service.errorString();
        return;
    }
    qCDebug(launcher_log) << "started the service, process" << pid;
    const QDeadlineTimer deadline(AnalyzerLauncher::service_start_timeout_ms);
    while (!deadline.hasExpired()) {
        QLocalSocket probe;
        if (connect_to(&probe, place.server_name, 100) || process_is_gone(pid))
            return;
        QThread::msleep(5);
    }
}

static int launch(const QStringList &arguments)
{
    const QString path = arguments.isEmpty() ? QString() : arguments.first();
    if (path.isEmpty() || path.startsWith(QLatin1Char('-')))
        return run_command_line(arguments, "not a pass on one file");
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
        return run_command_line(arguments, "not a regular file the service takes");

    QLocalSocket socket;
    if (!connect_to(&socket, place.server_name, 1000)) {
        // No service: answer this pass the cold way, then start one that warms up for the next
        // pass. Starting it only now keeps it from competing with the command line for the CPU.
        const int status = run_command_line(arguments, "no service runs");
        start_service(root, file, place);
        return status;
    }
    const QJsonObject question{{QStringLiteral("root"), root},
                               {QStringLiteral("file"), file},
                               {QStringLiteral("text"), QString::fromUtf8(*source)}};
    const QByteArray reply = ask(&socket, question, AnalyzerLauncher::answer_timeout_ms);
    const QJsonDocument answer = QJsonDocument::fromJson(reply);
    if (answer[QLatin1String("cold")].toBool()) {
        // The service has no language server ready here: the command line is quicker this time,
        // and the service warms one up once it is done.
        const int status = run_command_line(arguments, "the service has no language server ready");
        QLocalSocket again;
        if (connect_to(&again, place.server_name, 1000))
            ask(&again,
                QJsonObject{{QStringLiteral("warm_up"), true},
                            {QStringLiteral("root"), root},
                            {QStringLiteral("file"), file}},
                5000);
        return status;
    }
    if (!answer.isObject() || !answer.object().contains(QLatin1String("generalDiagnostics"))) {
        qCWarning(launcher_log) << "the service gave no report:"
                                << (reply.isEmpty() ? QByteArray("no answer in time")
                                                    : reply.left(200));
        return run_command_line(arguments, "the service failed");
    }

    // The service's report is already the command line's text.
    std::fwrite(reply.constData(), 1, size_t(reply.size()), stdout);
    const int errors = answer[QLatin1String("summary")][QLatin1String("errorCount")].toInt();
    return errors > 0 ? 1 : 0;
}

static int serve(const QStringList &arguments)
{
#ifdef Q_OS_UNIX
    ::setsid(); // leave the launcher's session and terminal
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
    settings.language_server = QStringLiteral(QUILLMERE_NODE);
    settings.language_server_arguments = {
        // Every pass turns the previous pass's syntax tree and types into garbage, and by
        // default the engine lets its heap grow to nearly twice its size after the first pass
        // before it collects it. Growing by at most 100% after each full collection keeps the
        // service near its first size, for a few percent of the pass's time.
        QStringLiteral("--heap-growing-percent=100"),
        QStringLiteral(QUILLMERE_PYRIGHT_LANGSERVER_SCRIPT),
        QStringLiteral("--stdio"),
    };
    settings.version = QStringLiteral(QUILLMERE_PYRIGHT_VERSION);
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
    const QByteArray answer = ask(&socket, QJsonObject{{QStringLiteral("status"), true}}, 10000);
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
        !ask(&socket, QJsonObject{{QStringLiteral("stop"), true}}, 10000).isEmpty();
    // Wait until the service has let go of its lock, so that it is really gone.
    QLockFile lock(place.lock_file);
    if (lock.tryLock(answered ? 10000 : 0))
        return 0;
    return end_by_force(&lock) ? 0 : 1;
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
    return launch(arguments);
}

} // namespace AnalyzerLauncher
