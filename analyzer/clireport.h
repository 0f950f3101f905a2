#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// Turns a language server's diagnostics for one file into the report the Pyright command line
// prints with --outputjson: "version", "time", "generalDiagnostics" (file, severity, message,
// range and, where there is one, rule) and "summary". Hint-level items, which the command line
// does not report, are left out.
namespace CliReport {

QJsonObject from_language_server(const QJsonArray &items, const QString &file,
                                 const QString &version, double seconds);

} // namespace CliReport
