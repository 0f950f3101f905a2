/*
 * Converts between typed messages and the JSON params or result that carry them. Writers build
 * nested objects from a struct's fields; readers index into the received value and test the pieces
 * they use before building a struct, so a missing one ends in nullopt. They can index without
 * checking first because Qt gives an undefined value for a missing key or a non-object, and that
 * fails the type tests that follow. Nothing is shared between calls, so they may come in any
 * order.
 */
#include "analyzer/lspmessages.h"

namespace LspMessages {

// The identifier alone, for messages that refer to a document without sending its version or text.
static QJsonObject text_document(const QString &uri)
{
    return {{QStringLiteral("uri"), uri}};
}

// The document's URI in `params`, when it has one.
static std::optional<QString> uri_in(const QJsonValue &params)
{
    // Params that are no object, lack textDocument or have a uri of another type all fail the one
    // isString test. An empty string passes.
    const QJsonValue uri = params[QLatin1String("textDocument")][QLatin1String("uri")];
    if (!uri.isString())
        return std::nullopt;
    return uri.toString();
}

// JSON has one number type, so a fraction has to be told from an integer by value: toInteger gives
// 0 for 1.5, which differs from 1.5, while 2.0 gives 2 and passes. A number that passes may still
// be beyond the range of int.
static bool is_whole_number(const QJsonValue &value)
{
    return value.isDouble() && value.toDouble() == double(value.toInteger());
}

QJsonObject Initialize::params() const
{
    // What the service takes part in: pulled diagnostics, the configuration (answered with
    // nothing), workspace folders and file events.
    const QJsonObject capabilities{
        {QStringLiteral("textDocument"),
         QJsonObject{{QStringLiteral("diagnostic"),
                      QJsonObject{{QStringLiteral("dynamicRegistration"), true}}}}},
        {QStringLiteral("workspace"),
         QJsonObject{{QStringLiteral("configuration"), true},
                     {QStringLiteral("workspaceFolders"), true},
                     {QStringLiteral("didChangeWatchedFiles"),
                      QJsonObject{{QStringLiteral("dynamicRegistration"), true}}}}},
    };
    // The root goes out both as rootUri and as the only workspace folder; the folder adds the
    // name, which read() takes from there.
    return {
        {QStringLiteral("processId"), process_id},
        {QStringLiteral("rootUri"), root_uri},
        {QStringLiteral("workspaceFolders"),
         QJsonArray{
             QJsonObject{{QStringLiteral("uri"), root_uri}, {QStringLiteral("name"), root_name}}}},
        {QStringLiteral("capabilities"), capabilities},
    };
}

std::optional<Initialize> Initialize::read(const QJsonValue &params)
{
    const QJsonValue process = params[QLatin1String("processId")];
    const QJsonValue root = params[QLatin1String("rootUri")];
    // An absent or empty folder list gives an undefined value here, and the name test below then
    // refuses the message. Later folders are ignored, and the folder's own uri is not compared
    // with rootUri.
    const QJsonValue folder = params[QLatin1String("workspaceFolders")][0];
    if (!is_whole_number(process) || !root.isString() || !folder[QLatin1String("name")].isString())
        return std::nullopt;
    return Initialize{process.toInteger(), root.toString(),
                      folder[QLatin1String("name")].toString()};
}

bool Initialize::operator==(const Initialize &other) const
{
    return process_id == other.process_id && root_uri == other.root_uri &&
           root_name == other.root_name;
}

// The language is Python for every document; the struct has no field for it, so read() does not
// look at languageId.
QJsonObject DidOpen::params() const
{
    return {{QStringLiteral("textDocument"),
             QJsonObject{{QStringLiteral("uri"), uri},
                         {QStringLiteral("languageId"), QStringLiteral("python")},
                         {QStringLiteral("version"), version},
                         {QStringLiteral("text"), text}}}};
}

std::optional<DidOpen> DidOpen::read(const QJsonValue &params)
{
    const QJsonValue document = params[QLatin1String("textDocument")];
    const std::optional<QString> uri = uri_in(params);
    if (!uri || !is_whole_number(document[QLatin1String("version")]) ||
        !document[QLatin1String("text")].isString())
        return std::nullopt;
    return DidOpen{*uri, document[QLatin1String("version")].toInt(),
                   document[QLatin1String("text")].toString()};
}

bool DidOpen::operator==(const DidOpen &other) const
{
    return uri == other.uri && version == other.version && text == other.text;
}

QJsonObject DidChange::params() const
{
    return {{QStringLiteral("textDocument"),
             QJsonObject{{QStringLiteral("uri"), uri}, {QStringLiteral("version"), version}}},
            {QStringLiteral("contentChanges"),
             QJsonArray{QJsonObject{{QStringLiteral("text"), text}}}}};
}

std::optional<DidChange> DidChange::read(const QJsonValue &params)
{
    const QJsonValue version = params[QLatin1String("textDocument")][QLatin1String("version")];
    // A value that is no array becomes an empty one, which the size test refuses; that test must
    // stay ahead of first(), which needs an element. A change with a range replaces just part of
    // the text, so taking it as the whole document would lose the rest.
    const QJsonArray changes = params[QLatin1String("contentChanges")].toArray();
    const std::optional<QString> uri = uri_in(params);
    // One change of the whole text: no range.
    if (!uri || !is_whole_number(version) || changes.size() != 1 ||
        !changes.first()[QLatin1String("text")].isString() ||
        changes.first().toObject().contains(QLatin1String("range")))
        return std::nullopt;
    return DidChange{*uri, version.toInt(), changes.first()[QLatin1String("text")].toString()};
}

bool DidChange::operator==(const DidChange &other) const
{
    return uri == other.uri && version == other.version && text == other.text;
}

QJsonObject DidClose::params() const
{
    return {{QStringLiteral("textDocument"), text_document(uri)}};
}

std::optional<DidClose> DidClose::read(const QJsonValue &params)
{
    const std::optional<QString> uri = uri_in(params);
    if (!uri)
        return std::nullopt;
    return DidClose{*uri};
}

bool DidClose::operator==(const DidClose &other) const
{
    return uri == other.uri;
}

QJsonObject DidChangeWatchedFiles::params() const
{
    QJsonArray events;
    for (const Event &change : changes)
        events.append(QJsonObject{{QStringLiteral("uri"), change.uri},
                                  {QStringLiteral("type"), change.type}});
    return {{QStringLiteral("changes"), events}};
}

std::optional<DidChangeWatchedFiles> DidChangeWatchedFiles::read(const QJsonValue &params)
{
    const QJsonValue events = params[QLatin1String("changes")];
    if (!events.isArray())
        return std::nullopt;
    DidChangeWatchedFiles read;
    // One bad event refuses the whole message, even when earlier ones were already collected:
    // types 1 and 4 give nullopt, not a list of one. An empty list is accepted. A type too large
    // for int reads as 0 and so fails the lower bound.
    for (const QJsonValue event : events.toArray()) {
        const QJsonValue type = event[QLatin1String("type")];
        if (!event[QLatin1String("uri")].isString() || !is_whole_number(type) || type.toInt() < 1 ||
            type.toInt() > 3)
            return std::nullopt;
        read.changes.append({event[QLatin1String("uri")].toString(), type.toInt()});
    }
    return read;
}

QJsonObject DocumentDiagnostic::params() const
{
    return {{QStringLiteral("textDocument"), text_document(uri)}};
}

std::optional<DocumentDiagnostic> DocumentDiagnostic::read(const QJsonValue &params)
{
    const std::optional<QString> uri = uri_in(params);
    if (!uri)
        return std::nullopt;
    return DocumentDiagnostic{*uri};
}

QJsonObject DocumentDiagnostic::Report::result() const
{
    return {{QStringLiteral("kind"), QStringLiteral("full")}, {QStringLiteral("items"), items}};
}

// Why `item` is not a diagnostic, or an empty string.
static QString fault_of_item(const QJsonValue &item)
{
    // These lookups can come before the object test because indexing anything else gives undefined
    // values.
    const QJsonValue start = item[QLatin1String("range")][QLatin1String("start")];
    const QJsonValue end = item[QLatin1String("range")][QLatin1String("end")];
    if (!item.isObject())
        return QStringLiteral("a diagnostic that is not an object");
    // Both ends must be complete, so an item with no range fails on its start already.
    for (const QJsonValue &position : {start, end}) {
        if (!is_whole_number(position[QLatin1String("line")]) ||
            !is_whole_number(position[QLatin1String("character")]) ||
            position[QLatin1String("line")].toInteger() < 0)
            return QStringLiteral("a diagnostic without a range of lines and characters");
    }
    if (!item[QLatin1String("message")].isString())
        return QStringLiteral("a diagnostic without a message");
    const QJsonValue severity = item[QLatin1String("severity")];
    // Severity may be left out, but null counts as present and is refused, as are 0, 5 and 2.5.
    if (!severity.isUndefined() &&
        (!is_whole_number(severity) || severity.toInt() < 1 || severity.toInt() > 4))
        return QStringLiteral("a diagnostic of an unknown severity");
    return {};
}

std::optional<DocumentDiagnostic::Report> DocumentDiagnostic::Report::read(const QJsonValue &result,
                                                                           QString *error)
{
    // Lets a failing branch store its reason and return in one step; `error` may be null. The
    // reason completes the sentence, as in "the language server's report has a diagnostic without
    // a message".
    const auto fail = [error](const QString &why) -> std::optional<Report> {
        if (error)
            *error = QStringLiteral("the language server's report has %1").arg(why);
        return std::nullopt;
    };
    // A null result or a report of kind "unchanged" is refused here, so neither can pass for a
    // document with no diagnostics.
    if (!result.isObject() || result[QLatin1String("kind")].toString() != QLatin1String("full"))
        return fail(QStringLiteral("another shape than a full report"));
    const QJsonValue items = result[QLatin1String("items")];
    if (!items.isArray())
        return fail(QStringLiteral("items that are not a list"));
    // The first faulty item refuses the whole report, so a partial list is never returned.
    for (const QJsonValue item : items.toArray()) {
        const QString fault = fault_of_item(item);
        if (!fault.isEmpty())
            return fail(fault);
    }
    // Items go out as received, with any fields not checked here; an empty list is a valid report.
    return Report{items.toArray()};
}

// The answer lines up with the items by position: three items give [null, null, null]. Params
// without an items array count as zero items and give an empty array.
QJsonArray configuration_answer(const QJsonValue &params)
{
    QJsonArray nulls;
    const qsizetype asked = params[QLatin1String("items")].toArray().size();
    for (qsizetype i = 0; i < asked; ++i)
        nulls.append(QJsonValue::Null);
    return nulls;
}

} // namespace LspMessages
