#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// One line a connection sends the service, read into what it asks for.
//
// The line is a JSON object. Whatever it asks, a positive "client_pid" names a process that uses
// the service. What it asks is the first of these that applies: {"stop": true}; {"status": true};
// without a "root" and a "file", not a question (and so is anything that is not a JSON object); a
// "text" longer than the limit in UTF-8, too large; {"prepare": true}, a text to analyse ahead
// of its question; {"warm_up": true} (with "if_needed": only when no language server is ready or
// on its way), a language server to get ready; else a question. "environment" holds the caller's
// variables that decide the answer (see AnalysisEnvironment), empty when left out, and
// "process_environment" all of them, as the command line would run in them.
class ServiceRequest
{
public:
    enum Kind { Stop, Status, NotAQuestion, TooLarge, Prepare, WarmUp, Question };

    Kind kind = NotAQuestion;
    qint64 client_pid = 0; // 0 when none is named
    QString root;
    QString file;
    QString text;
    QJsonObject environment;
    // All of the caller's variables, for a question: the command line would run in them.
    QJsonObject process_environment;
    bool if_needed = false; // for a warm-up

    static ServiceRequest parse(const QByteArray &line, qint64 max_text_bytes);
};
