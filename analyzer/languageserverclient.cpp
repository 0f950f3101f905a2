#include "analyzer/languageserverclient.h"

#include "analyzer/analyzerlog.h"
#include "analyzer/lspmessages.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

// Whether a program that failed to start may start when tried again: it is there and may be run
// (a file not found or not executable fails the same way every time).
static bool may_start_later(const QString &program)
{
    const QString found =
        QFileInfo(program).isAbsolute() ? program : QStandardPaths::findExecutable(program);
    return !found.isEmpty() && QFileInfo(found).isExecutable();
}

LanguageServerClient::LanguageServerClient(QObject *parent) : QObject(parent)
{
    process.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&process, &QProcess::readyReadStandardOutput, this, &LanguageServerClient::read_output);
    connect(&process, &QProcess::started, this,
            [this] { process.write(std::exchange(outgoing, QByteArray())); });
    connect(&process, &QProcess::readyReadStandardError, this, &LanguageServerClient::read_errors);
    connect(&process, &QProcess::finished, this, [this] {
        if (done)
            emit ended();
        else
            fail(QStringLiteral("the language server ended"));
    });
    connect(&process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        // Told from the event loop, as on Unix: on Windows a program that cannot start is
        // reported within start(), while whoever started it is still setting it up.
        QMetaObject::invokeMethod(this, &LanguageServerClient::start_failed, Qt::QueuedConnection);
    });
}

LanguageServerClient::~LanguageServerClient()
{
    done = true;
    pending.clear();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// Moves the log at `path` aside once it holds more than `bound` bytes, over the older one.
static void rotate_log(QFile &log, qint64 bound)
{
    if (log.size() <= bound)
        return;
    const QString path = log.fileName();
    log.close();
    QFile::remove(path + QStringLiteral(".old"));
    QFile::rename(path, path + QStringLiteral(".old"));
    log.open(QIODevice::WriteOnly | QIODevice::Append);
}

// Appends `lines` to the log at `path`, each after `pid`, keeping the log to about `bound` bytes
// however much one read brings (a pipe may hand over megabytes at once).
static void append_to_log(const QString &path, qint64 pid, const QByteArray &lines, qint64 bound)
{
    QFile log(path);
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
        return; // a full disk, say: what is kept in memory stays
    const QByteArray mark = QByteArray::number(pid) + ": ";
    for (const QByteArray &line : lines.split('\n')) {
        if (line.isEmpty())
            continue;
        rotate_log(log, bound);
        if (!log.isOpen())
            return;
        log.write(mark + line + '\n');
    }
}

void LanguageServerClient::read_errors()
{
    const QByteArray read = process.readAllStandardError();
    standard_error += read;
    if (standard_error.size() > kept_error_bytes)
        standard_error.remove(0, standard_error.size() - kept_error_bytes);
    if (!error_log.isEmpty())
        append_to_log(error_log, process.processId(), read, log_bytes);
}

// A start that failed for a reason that may pass (Windows under load: "Internal error"; a file
// being written: "Text file busy") is tried once more, a moment later, before the client fails.
void LanguageServerClient::start_failed()
{
    if (done)
        return;
    const QString why = process.errorString();
    if (!tried_again && may_start_later(program)) {
        tried_again = true;
        qCWarning(service_log) << "the language server cannot start:" << why
                               << ": trying once more";
        QTimer::singleShot(retry_delay_ms, this, [this] {
            if (!done)
                process.start(program, arguments);
        });
        return;
    }
    fail(QStringLiteral("the language server cannot start: %1").arg(why));
}

void LanguageServerClient::stop()
{
    done = true; // no signals but `ended`, and no callbacks from here on
    pending.clear();
    if (process.state() == QProcess::NotRunning) {
        QMetaObject::invokeMethod(this, &LanguageServerClient::ended, Qt::QueuedConnection);
        return;
    }
    // Asked to exit, as the protocol has it, without waiting: one that does not is ended a moment
    // later.
    process.write(MessageFraming::frame(
        QJsonDocument(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                  {QStringLiteral("method"), QLatin1String(LspMessages::exit)}})
            .toJson(QJsonDocument::Compact)));
    process.closeWriteChannel();
    QTimer::singleShot(stop_grace_ms, this, [this] {
        if (process.state() != QProcess::NotRunning)
            process.kill();
    });
}

void LanguageServerClient::start(const QString &program_given, const QStringList &arguments_given,
                                 const QProcessEnvironment &environment,
                                 const QString &working_directory)
{
    program = program_given;
    arguments = arguments_given;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(working_directory);
    process.start(program, arguments);
}

qint64 LanguageServerClient::process_id() const
{
    return process.processId();
}

int LanguageServerClient::exit_code() const
{
    if (process.state() != QProcess::NotRunning || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

bool LanguageServerClient::is_running() const
{
    return !done && process.state() == QProcess::Running;
}

// Once the client is finished, the callback runs before this returns, so callers must be ready for
// an answer at once. Otherwise it is stored before the message is sent and runs later, from
// read_output() or fail().
void LanguageServerClient::request(const QString &method, const QJsonValue &params,
                                   const Callback &callback)
{
    if (done) {
        callback({}, failure.isEmpty() ? QStringLiteral("the language server is gone") : failure);
        return;
    }
    const int id = next_id++;
    pending.insert(id, callback);
    send({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
          {QStringLiteral("id"), id},
          {QStringLiteral("method"), method},
          {QStringLiteral("params"), params}});
}

void LanguageServerClient::notify(const QString &method, const QJsonValue &params)
{
    send({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
          {QStringLiteral("method"), method},
          {QStringLiteral("params"), params}});
}

void LanguageServerClient::send(const QJsonObject &message)
{
    if (done)
        return;
    const QByteArray framed =
        MessageFraming::frame(QJsonDocument(message).toJson(QJsonDocument::Compact));
    // Kept until the process runs, should its start be tried again.
    if (process.state() == QProcess::Running)
        process.write(framed);
    else
        outgoing += framed;
}

// One chunk of output may hold part of a message or several, so messages are taken until the
// framing needs more; the rest waits there for the next chunk.
void LanguageServerClient::read_output()
{
    framing.append(process.readAllStandardOutput());
    QByteArray body;
    for (;;) {
        switch (framing.next(&body)) {
        case MessageFraming::Result::NeedMore:
            return;
        case MessageFraming::Result::Broken:
            fail(QStringLiteral("the language server sent %1").arg(framing.error()));
            return;
        case MessageFraming::Result::Message:
            break;
        }
        const QJsonDocument message = QJsonDocument::fromJson(body);
        // Text that does not parse gives a null document and so ends here too.
        if (!message.isObject()) {
            fail(QStringLiteral("the language server sent something that is not JSON-RPC"));
            return;
        }
        handle(message.object());
        // A callback run by handle() may have stopped the client; what is left in the framing is
        // then not delivered.
        if (done)
            return;
    }
}

void LanguageServerClient::handle(const QJsonObject &message)
{
    const QJsonValue id = message.value(QLatin1String("id"));
    const QString method = message.value(QLatin1String("method")).toString();
    if (!method.isEmpty()) {
        if (id.isUndefined())
            return; // a notification: logs and progress, nothing this client needs
        QJsonValue result(QJsonValue::Null);
        if (method == QLatin1String(LspMessages::configuration))
            result = LspMessages::configuration_answer(message[QLatin1String("params")]);
        send({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
              {QStringLiteral("id"), id},
              {QStringLiteral("result"), result}});
        return;
    }
    const Callback callback = pending.take(id.toInt());
    if (!callback)
        return;
    if (message.contains(QLatin1String("error")))
        callback({}, message[QLatin1String("error")][QLatin1String("message")].toString());
    else
        callback(message.value(QLatin1String("result")), QString());
}

void LanguageServerClient::fail(const QString &reason)
{
    if (done)
        return;
    done = true;
    failure = reason;
    qCWarning(service_log) << "the language server failed:" << reason;
    const QHash<int, Callback> dropped = std::exchange(pending, {});
    // Whoever owns the server hears of it first, while it can still ask how the process ended.
    emit failed(reason);
    for (const Callback &callback : dropped)
        callback({}, reason);
}

QString LanguageServerClient::uri_of(const QString &path)
{
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
}
