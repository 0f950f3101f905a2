#include "analyzer/servicerequest.h"

#include <QJsonDocument>

ServiceRequest ServiceRequest::parse(const QByteArray &line, qint64 max_text_bytes)
{
    const QJsonObject question = QJsonDocument::fromJson(line).object();
    ServiceRequest request;
    request.client_pid = qMax<qint64>(0, question.value(QLatin1String("client_pid")).toInteger());
    if (question.value(QLatin1String("stop")).toBool()) {
        request.kind = Stop;
        return request;
    }
    if (question.value(QLatin1String("status")).toBool()) {
        request.kind = Status;
        return request;
    }
    request.root = question.value(QLatin1String("root")).toString();
    request.file = question.value(QLatin1String("file")).toString();
    if (request.root.isEmpty() || request.file.isEmpty()) {
        request.kind = NotAQuestion;
        return request;
    }
    request.text = question.value(QLatin1String("text")).toString();
    if (request.text.toUtf8().size() > max_text_bytes) {
        request.kind = TooLarge;
        return request;
    }
    request.environment = question.value(QLatin1String("environment")).toObject();
    request.process_environment = question.value(QLatin1String("process_environment")).toObject();
    if (question.value(QLatin1String("prepare")).toBool())
        request.kind = Prepare;
    else if (question.value(QLatin1String("warm_up")).toBool())
        request.kind = WarmUp;
    else
        request.kind = Question;
    request.if_needed = question.value(QLatin1String("if_needed")).toBool();
    return request;
}
