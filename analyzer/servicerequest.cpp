/*
 * Turns one received line into a ServiceRequest by testing its JSON members in a fixed order and
 * returning at the first kind that fits. Fields that come later in that order keep their defaults,
 * so `kind` tells which of them were filled.
 */
#include "analyzer/servicerequest.h"

#include "common/analysisprotocol.h"

#include <QJsonDocument>

ServiceRequest ServiceRequest::parse(const QByteArray &line, qint64 max_text_bytes)
{
    const QJsonObject question = QJsonDocument::fromJson(line).object();
    ServiceRequest request;
    // Read before the first return, so that a stop or status request carries it too; a negative
    // number becomes 0.
    request.client_pid = qMax<qint64>(
        0, question.value(QLatin1String(AnalysisProtocol::Request::client_pid)).toInteger());
    if (question.value(QLatin1String(AnalysisProtocol::Request::stop)).toBool()) {
        request.kind = Stop;
        return request;
    }
    if (question.value(QLatin1String(AnalysisProtocol::Request::status)).toBool()) {
        request.kind = Status;
        return request;
    }
    request.root = question.value(QLatin1String(AnalysisProtocol::Request::root)).toString();
    request.file = question.value(QLatin1String(AnalysisProtocol::Request::file)).toString();
    if (request.root.isEmpty() || request.file.isEmpty()) {
        request.kind = NotAQuestion;
        return request;
    }
    request.text = question.value(QLatin1String(AnalysisProtocol::Request::text)).toString();
    // Counted in UTF-8 bytes, since size() of a QString counts UTF-16 units: "é" is 1 there and 2
    // here.
    if (request.text.toUtf8().size() > max_text_bytes) {
        request.kind = TooLarge;
        return request;
    }
    request.environment =
        question.value(QLatin1String(AnalysisProtocol::Request::environment)).toObject();
    request.process_environment =
        question.value(QLatin1String(AnalysisProtocol::Request::process_environment)).toObject();
    if (question.value(QLatin1String(AnalysisProtocol::Request::prepare)).toBool())
        request.kind = Prepare;
    else if (question.value(QLatin1String(AnalysisProtocol::Request::warm_up)).toBool())
        request.kind = WarmUp;
    else
        request.kind = Question;
    request.if_needed =
        question.value(QLatin1String(AnalysisProtocol::Request::if_needed)).toBool();
    return request;
}
