#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// A TOML document (pyproject.toml) read as TOML reads it, far enough to find what a table holds:
// every value by the whole path of its key, however the document spells it ([tool.pyright] and
// then `include = ...`, `tool.pyright.include = ...` at the top, an inline table, quoted keys with
// escapes). Strings come as strings (escapes read, multi-line strings included), arrays as arrays
// (inline tables in them as objects), booleans as booleans, and every other value (a number, a
// date) as the text it is written as.
//
// read() gives nullopt for a document it cannot read whole as TOML (a syntax error, a key defined
// twice, a construct it does not know): who asks must then take the document's settings as not
// known.
class TomlDocument
{
public:
    static std::optional<TomlDocument> read(const QByteArray &content);

    // The value at `key` (["tool", "pyright", "include"]), undefined when there is none.
    QJsonValue value(const QStringList &key) const;
    // Whether the document defines the table `key`, by a header or by a key below it.
    bool has_table(const QStringList &key) const;

private:
    friend class TomlReader;
    QHash<QString, QJsonValue> values; // by the key's names joined with U+001F
    QSet<QString> tables;
};
