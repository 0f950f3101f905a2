#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The Language Server Protocol messages the service sends a language server, and the answers it
// reads back, each written in one place with its shape: a type per message, which writes its
// params (params()) and reads them back (read(), nullopt for anything of another shape). What the
// service reads from a language server is read only through these, so that an answer of the wrong
// shape is a failure of that server, never a report with nothing in it.
namespace LspMessages {

// "initialize": the workspace's root folder, by URI, and what the service can do.
struct Initialize
{
    static constexpr char method[] = "initialize";
    qint64 process_id = 0; // the service's
    QString root_uri;
    QString root_name;
    QJsonObject params() const;
    static std::optional<Initialize> read(const QJsonValue &params);
    bool operator==(const Initialize &other) const;
};

// "textDocument/didOpen": a document's whole text, as the service has it.
struct DidOpen
{
    static constexpr char method[] = "textDocument/didOpen";
    QString uri;
    int version = 1;
    QString text;
    QJsonObject params() const;
    static std::optional<DidOpen> read(const QJsonValue &params);
    bool operator==(const DidOpen &other) const;
};

// "textDocument/didChange": the whole text of an open document again, in one change.
struct DidChange
{
    static constexpr char method[] = "textDocument/didChange";
    QString uri;
    int version = 0;
    QString text;
    QJsonObject params() const;
    static std::optional<DidChange> read(const QJsonValue &params);
    bool operator==(const DidChange &other) const;
};

// "textDocument/didClose".
struct DidClose
{
    static constexpr char method[] = "textDocument/didClose";
    QString uri;
    QJsonObject params() const;
    static std::optional<DidClose> read(const QJsonValue &params);
    bool operator==(const DidClose &other) const;
};

// "workspace/didChangeWatchedFiles": files changed on disk, with the protocol's numbers for
// created (1), changed (2) and deleted (3).
struct DidChangeWatchedFiles
{
    static constexpr char method[] = "workspace/didChangeWatchedFiles";
    struct Event
    {
        QString uri;
        int type = 2;
        bool operator==(const Event &other) const { return uri == other.uri && type == other.type; }
    };
    QList<Event> changes;
    QJsonObject params() const;
    static std::optional<DidChangeWatchedFiles> read(const QJsonValue &params);
    bool operator==(const DidChangeWatchedFiles &other) const { return changes == other.changes; }
};

// "textDocument/diagnostic", and its answer: a full report of the document's diagnostics, each an
// object with a range whose start has a line and a character, a message, and where there is one a
// severity (1 to 4) and a code.
struct DocumentDiagnostic
{
    static constexpr char method[] = "textDocument/diagnostic";
    QString uri;
    QJsonObject params() const;
    static std::optional<DocumentDiagnostic> read(const QJsonValue &params);
    bool operator==(const DocumentDiagnostic &other) const { return uri == other.uri; }

    struct Report
    {
        QJsonArray items;
        QJsonObject result() const;
        // The report in a language server's answer; nullopt, and why in `error`, for an answer
        // of another shape.
        static std::optional<Report> read(const QJsonValue &result, QString *error = nullptr);
        bool operator==(const Report &other) const { return items == other.items; }
    };
};

// "initialized", "shutdown" and "exit" carry nothing.
inline constexpr char initialized[] = "initialized";
inline constexpr char shutdown[] = "shutdown";
inline constexpr char exit[] = "exit";

// The answer to a language server's "workspace/configuration" request: no setting for any item
// asked, so that it keeps its defaults (as the command line has them).
inline constexpr char configuration[] = "workspace/configuration";
QJsonArray configuration_answer(const QJsonValue &params);

} // namespace LspMessages
