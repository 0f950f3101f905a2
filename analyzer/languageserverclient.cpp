#include "analyzer/languageserverclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

LanguageServerClient::LanguageServerClient(QObject *parent) : QObject(parent)
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setStandardErrorFile(QProcess::nullDevice());
    connect(&m_process, &QProcess::readyReadStandardOutput, this,
            &LanguageServerClient::read_output);
    connect(&m_process, &QProcess::finished, this,
            [this] { fail(QStringLiteral("the language server ended")); });
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            fail(QStringLiteral("the language server cannot start: %1")
                     .arg(m_process.errorString()));
    });
}

LanguageServerClient::~LanguageServerClient()
{
    stop();
}

void LanguageServerClient::stop()
{
    m_failed = true; // no signals and no callbacks from here on
    m_pending.clear();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

void LanguageServerClient::start(const QString &program, const QStringList &arguments)
{
    m_process.start(program, arguments);
}

qint64 LanguageServerClient::process_id() const
{
    return m_process.processId();
}

bool LanguageServerClient::is_running() const
{
    return !m_failed && m_process.state() == QProcess::Running;
}

void LanguageServerClient::request(const QString &method, const QJsonValue &params,
                                   const Callback &callback)
{
    if (m_failed) {
        callback({}, QStringLiteral("the language server is gone"));
        return;
    }
    const int id = m_next_id++;
    m_pending.insert(id, callback);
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
    if (m_failed)
        return;
    const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
    m_process.write("Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
}

void LanguageServerClient::read_output()
{
    m_buffer += m_process.readAllStandardOutput();
    for (;;) {
        const qsizetype header_end = m_buffer.indexOf("\r\n\r\n");
        if (header_end < 0)
            return;
        qsizetype length = -1;
        for (const QByteArray &line : m_buffer.left(header_end).split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        if (length < 0) {
            fail(QStringLiteral("the language server sent a message without a length"));
            return;
        }
        if (m_buffer.size() < header_end + 4 + length)
            return;
        const QByteArray body = m_buffer.mid(header_end + 4, length);
        m_buffer.remove(0, header_end + 4 + length);
        QJsonParseError error;
        const QJsonDocument message = QJsonDocument::fromJson(body, &error);
        if (!message.isObject()) {
            fail(QStringLiteral("the language server sent something that is not JSON-RPC"));
            return;
        }
        handle(message.object());
        if (m_failed)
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
        if (method == QLatin1String("workspace/configuration")) {
            const QJsonArray items =
                message[QLatin1String("params")][QLatin1String("items")].toArray();
            QJsonArray nulls;
            for (qsizetype i = 0; i < items.size(); ++i)
                nulls.append(QJsonValue::Null);
            result = nulls;
        }
        send({{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
              {QStringLiteral("id"), id},
              {QStringLiteral("result"), result}});
        return;
    }
    const Callback callback = m_pending.take(id.toInt());
    if (!callback)
        return;
    if (message.contains(QLatin1String("error")))
        callback({}, message[QLatin1String("error")][QLatin1String("message")].toString());
    else
        callback(message.value(QLatin1String("result")), QString());
}

void LanguageServerClient::fail(const QString &reason)
{
    if (m_failed)
        return;
    m_failed = true;
    const QHash<int, Callback> pending = std::exchange(m_pending, {});
    for (const Callback &callback : pending)
        callback({}, reason);
    emit failed(reason);
}
