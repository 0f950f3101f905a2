/*
 * Parses TOML text in one forward pass and stores it flat: a hash from joined key path to value,
 * and a set of the paths that are tables. TomlReader moves a cursor through the text; read() picks
 * a header or a key = value statement, headers set the path that later keys are put under, and
 * values go through define(), which refuses clashes. Failure travels up as false or nullopt and
 * ends the whole read, so no half-filled document gets out. The lookups at the end must build
 * their path with the same joined() as the reader.
 */
#include "analyzer/tomldocument.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <utility>

// A dot would not do as separator, because a quoted key may hold one: "a.b" is one name, a.b is
// two.
static const QChar key_separator(0x1f);

static QString joined(const QStringList &key)
{
    return key.join(key_separator);
}

// Reads one document, statement by statement: table headers, arrays of tables and key = value
// lines. Every read_* function leaves `at` after what it read, or returns false (nullopt) at the
// first thing that is not TOML.
class TomlReader
{
public:
    explicit TomlReader(QString content) : text(std::move(content)) {}

    std::optional<TomlDocument> read()
    {
        if (peek() == QChar(0xfeff))
            ++at; // a byte order mark
        for (skip_blank_lines(); at < text.size(); skip_blank_lines()) {
            const bool read = peek() == QLatin1Char('[') ? read_header() : read_key_value();
            if (!read || !end_of_statement())
                return std::nullopt;
        }
        return document;
    }

private:
    // Past the end this gives a null QChar, which equals none of the characters the callers test
    // for, so they need no bounds check of their own.
    QChar peek(qsizetype ahead = 0) const
    {
        return at + ahead < text.size() ? text.at(at + ahead) : QChar();
    }
    bool looking_at(QLatin1String what) const { return QStringView(text).mid(at).startsWith(what); }
    // The end of the text counts as a line end, which is what stops the loops that wait for a
    // closing quote.
    bool at_line_end() const
    {
        return at >= text.size() || peek() == QLatin1Char('\n') ||
               looking_at(QLatin1String("\r\n"));
    }

    void skip_spaces()
    {
        while (peek() == QLatin1Char(' ') || peek() == QLatin1Char('\t'))
            ++at;
    }
    void skip_comment()
    {
        if (peek() == QLatin1Char('#'))
            while (!at_line_end())
                ++at;
    }
    // Call only where at_line_end() holds and text is left: a '\r' there is known to be followed
    // by '\n', hence the step of 2.
    void skip_line_end() { at += peek() == QLatin1Char('\r') ? 2 : 1; }
    // Spaces, comments and line breaks: between statements, and between an array's values.
    void skip_blank_lines()
    {
        for (;;) {
            skip_spaces();
            skip_comment();
            if (at >= text.size() || !at_line_end())
                return;
            skip_line_end();
        }
    }
    // Keeps statements to one per line: in `a = "x" b = "y"` the `b` is found here and the
    // document is refused.
    bool end_of_statement()
    {
        skip_spaces();
        skip_comment();
        if (!at_line_end())
            return false;
        if (at < text.size())
            skip_line_end();
        return true;
    }

    bool read_header()
    {
        const bool array = looking_at(QLatin1String("[["));
        at += array ? 2 : 1;
        skip_spaces();
        std::optional<QStringList> key = read_key();
        skip_spaces();
        if (!key || !looking_at(array ? QLatin1String("]]") : QLatin1String("]")))
            return false;
        at += array ? 2 : 1;
        // Only values clash here, not tables: [a.b] followed by [a] is allowed, but [a] after `a =
        // 1` is not.
        if (defines_a_value(*key, true))
            return false;
        mark_tables(*key);
        if (array) {
            current = *key;
            // Each element gets its number as a further key part, so equal keys of two elements do
            // not clash: the first [[a]] sets `current` to a, 0 and the second to a, 1.
            current.append(QString::number(arrays[joined(*key)]++));
            mark_tables(current);
            return true;
        }
        if (headers.contains(joined(*key)))
            return false; // a table defined twice
        headers.insert(joined(*key));
        current = *key;
        return true;
    }

    bool read_key_value()
    {
        std::optional<QStringList> key = read_key();
        skip_spaces();
        if (!key || peek() != QLatin1Char('='))
            return false;
        ++at;
        skip_spaces();
        const std::optional<QJsonValue> value = read_value();
        return value && define(current + *key, *value);
    }

    // Gives the key's parts in order, with spaces allowed around the dots: `a . "b.c"` gives the
    // two names a and b.c. A dot with no name after it fails in read_bare_key().
    std::optional<QStringList> read_key()
    {
        QStringList key;
        for (;;) {
            skip_spaces();
            std::optional<QString> name;
            if (peek() == QLatin1Char('"'))
                name = read_basic_string();
            else if (peek() == QLatin1Char('\''))
                name = read_literal_string();
            else
                name = read_bare_key();
            if (!name)
                return std::nullopt;
            key.append(*name);
            skip_spaces();
            if (peek() != QLatin1Char('.'))
                return key;
            ++at;
        }
    }

    std::optional<QString> read_bare_key()
    {
        const qsizetype start = at;
        while (at < text.size() &&
               (peek().isDigit() || peek() == QLatin1Char('_') || peek() == QLatin1Char('-') ||
                (peek().unicode() < 0x80 && peek().isLetter())))
            ++at;
        if (at == start)
            return std::nullopt;
        return text.mid(start, at - start);
    }

    std::optional<QJsonValue> read_value()
    {
        // The triple quotes must be tested before the single ones, or `"""` would be read as an
        // empty string followed by a stray quote.
        if (looking_at(QLatin1String("\"\"\"")))
            return to_value(read_multiline_basic_string());
        if (looking_at(QLatin1String("'''")))
            return to_value(read_multiline_literal_string());
        if (peek() == QLatin1Char('"'))
            return to_value(read_basic_string());
        if (peek() == QLatin1Char('\''))
            return to_value(read_literal_string());
        if (peek() == QLatin1Char('['))
            return read_array();
        if (peek() == QLatin1Char('{'))
            return read_inline_table();
        return read_scalar();
    }
    static std::optional<QJsonValue> to_value(const std::optional<QString> &string)
    {
        if (!string)
            return std::nullopt;
        return QJsonValue(*string);
    }

    std::optional<QJsonValue> read_array()
    {
        ++at; // [
        QJsonArray array;
        for (;;) {
            skip_blank_lines();
            // Tested at the start of each round, so both `[]` and a comma before the bracket, as
            // in `[1, 2,]`, are accepted. An array that is never closed fails in read_value() at
            // the end of the text.
            if (peek() == QLatin1Char(']')) {
                ++at;
                return array;
            }
            const std::optional<QJsonValue> value = read_value();
            if (!value)
                return std::nullopt;
            array.append(*value);
            skip_blank_lines();
            if (peek() == QLatin1Char(','))
                ++at;
            else if (peek() != QLatin1Char(']'))
                return std::nullopt;
        }
    }

    // { key = value, ... } on one line, as an object of nested objects by the keys' parts. Its
    // keys are read by a reader of their own, into a document of their own.
    std::optional<QJsonValue> read_inline_table()
    {
        // The inner reader starts with an empty `current`, so its keys are relative to this table,
        // and its define() catches duplicates within the braces. This reader's `at` moves only
        // once the closing brace is found.
        TomlReader inner(text);
        inner.at = at + 1; // after {
        inner.skip_spaces();
        for (bool first = true; inner.peek() != QLatin1Char('}'); first = false) {
            if (!first) {
                if (inner.peek() != QLatin1Char(','))
                    return std::nullopt;
                ++inner.at;
                inner.skip_spaces();
            }
            // After a comma a key must follow, so `{a = 1,}` fails, as does a line break or the
            // end of the text between the entries.
            if (inner.at_line_end() || !inner.read_key_value())
                return std::nullopt;
            inner.skip_spaces();
        }
        at = inner.at + 1; // after }
        QJsonObject object;
        // Rebuilds the nesting from the flat paths: `{a.b = true, a.c = false}` becomes an object
        // with one member `a` that holds b and c. The hash's order does not matter.
        for (auto it = inner.document.values.cbegin(); it != inner.document.values.cend(); ++it)
            insert_nested(&object, it.key().split(key_separator), it.value());
        return object;
    }
    static void insert_nested(QJsonObject *object, QStringList key, const QJsonValue &value)
    {
        const QString first = key.takeFirst();
        if (key.isEmpty()) {
            object->insert(first, value);
            return;
        }
        // value() gives a copy, so the changed object has to be inserted again below.
        QJsonObject inner = object->value(first).toObject();
        insert_nested(&inner, key, value);
        object->insert(first, inner);
    }

    // A number, a date and time or a boolean, by what it is written as.
    std::optional<QJsonValue> read_scalar()
    {
        const qsizetype start = at;
        // The stop characters end a scalar inside an array or inline table and before a comment;
        // the white space left in front of them is then cut, so `10 # ten` gives "10".
        while (!at_line_end() && !QStringLiteral(",]}#").contains(peek()))
            ++at;
        while (at > start && text.at(at - 1).isSpace())
            --at;
        const QString written = text.mid(start, at - start);
        if (written == QLatin1String("true") || written == QLatin1String("false"))
            return QJsonValue(written == QLatin1String("true"));
        // The optional second group admits one space, for a date followed by a time. Empty text
        // does not match, so `a =` with no value is refused. Nothing is converted: 0x10 stays the
        // text "0x10".
        static const QRegularExpression scalar(
            QStringLiteral("^[A-Za-z0-9_+.:-]+( [0-9:.Z+-]+)?$"));
        if (!scalar.match(written).hasMatch())
            return std::nullopt;
        return QJsonValue(written);
    }

    std::optional<QString> read_basic_string()
    {
        ++at; // "
        QString string;
        while (peek() != QLatin1Char('"')) {
            if (at_line_end())
                return std::nullopt;
            // Escapes are taken whole, so the quote in `\"` does not end the string.
            if (peek() == QLatin1Char('\\')) {
                if (!read_escape(&string))
                    return std::nullopt;
                continue;
            }
            string += text.at(at++);
        }
        ++at;
        return string;
    }

    std::optional<QString> read_multiline_basic_string()
    {
        at += 3;
        // at_line_end() also holds at the end of the text, where there is no line break to skip.
        if (at_line_end() && at < text.size())
            skip_line_end(); // a line break right after the quotes is left out
        QString string;
        while (!looking_at(QLatin1String("\"\"\""))) {
            if (at >= text.size())
                return std::nullopt;
            if (peek() == QLatin1Char('\\')) {
                // Must come before read_escape(), which refuses a backslash followed by a space or
                // a line break.
                if (line_ending_backslash())
                    continue;
                if (!read_escape(&string))
                    return std::nullopt;
                continue;
            }
            string += text.at(at++);
        }
        at += 3;
        // With `"""a""""` the loop above stops at the first three quotes after a; the fourth is
        // added here, giving `a"`. Two at most can belong to the text.
        for (int extra = 0; extra < 2 && peek() == QLatin1Char('"'); ++extra, ++at)
            string += QLatin1Char('"'); // quotes just before the closing ones are the text's
        return string;
    }
    // A backslash that ends a line takes the line break and the white space after it away.
    bool line_ending_backslash()
    {
        // Looks ahead with its own index, so that on false `at` still stands on the backslash for
        // read_escape().
        qsizetype after = at + 1;
        while (after < text.size() &&
               (text.at(after) == QLatin1Char(' ') || text.at(after) == QLatin1Char('\t')))
            ++after;
        if (after < text.size() && text.at(after) != QLatin1Char('\n') &&
            text.at(after) != QLatin1Char('\r'))
            return false;
        at = after;
        // Takes blank lines and the next line's indentation too: `a \`, a line break and `   b`
        // give `a b`.
        while (at < text.size() && text.at(at).isSpace())
            ++at;
        return true;
    }

    bool read_escape(QString *string)
    {
        ++at; // the backslash
        const QChar escaped = peek();
        ++at;
        // The two strings are parallel: the character at an index in `simple` stands for the one
        // at that index in `meant`, so a new escape must go at the same place in both.
        static const QString simple = QStringLiteral("btnfre\"\\");
        static const QString meant = QStringLiteral("\b\t\n\f\r\x1b\"\\");
        if (const qsizetype which = simple.indexOf(escaped); which >= 0) {
            *string += meant.at(which);
            return true;
        }
        const int digits = escaped == QLatin1Char('u')   ? 4
                           : escaped == QLatin1Char('U') ? 8
                           : escaped == QLatin1Char('x') ? 2
                                                         : 0;
        bool number = false;
        const char32_t code_point = text.mid(at, digits).toUInt(&number, 16);
        if (digits == 0 || !number || text.mid(at, digits).size() != digits ||
            (code_point >= 0xd800 && code_point < 0xe000) || code_point > 0x10ffff)
            return false;
        at += digits;
        *string += QString::fromUcs4(&code_point, 1);
        return true;
    }

    std::optional<QString> read_literal_string()
    {
        ++at; // '
        const qsizetype start = at;
        while (peek() != QLatin1Char('\'')) {
            if (at_line_end())
                return std::nullopt;
            ++at;
        }
        // The length uses `at` from before the increment, which then steps over the closing quote.
        // Backslashes stay as written.
        return text.mid(start, at++ - start);
    }

    std::optional<QString> read_multiline_literal_string()
    {
        at += 3;
        if (at_line_end() && at < text.size())
            skip_line_end();
        const qsizetype end = text.indexOf(QLatin1String("'''"), at);
        if (end < 0)
            return std::nullopt;
        // `close` slides over up to two more quotes, so `'''a''''` gives `a'`.
        qsizetype close = end;
        while (close + 3 < text.size() && text.at(close + 3) == QLatin1Char('\'') &&
               close - end < 2)
            ++close; // quotes just before the closing ones are the text's
        QString string = text.mid(at, close - at);
        at = close + 3;
        return string;
    }

    // Whether a value already stands at `key` or at a key on its way (or, for a value, a table
    // at `key` itself).
    bool defines_a_value(const QStringList &key, bool table) const
    {
        // Tests each prefix: for a.b.c it looks up a, a.b and a.b.c, because nothing can lie below
        // a value.
        for (qsizetype length = 1; length <= key.size(); ++length) {
            if (document.values.contains(joined(key.mid(0, length))))
                return true;
        }
        return !table && document.tables.contains(joined(key));
    }
    // Marks the parents as well, so [tool.pyright] alone makes has_table() true for `tool` too.
    void mark_tables(const QStringList &key)
    {
        for (qsizetype length = 1; length <= key.size(); ++length)
            document.tables.insert(joined(key.mid(0, length)));
    }
    bool define(const QStringList &key, const QJsonValue &value)
    {
        if (defines_a_value(key, false))
            return false;
        // Stored leaf by leaf, so `a = {b = true}` and `a.b = true` are found under the same path.
        // An empty table leaves only its mark in `tables`. Objects inside an array are not split
        // up; the array is stored whole.
        if (value.isObject()) { // an inline table: its keys, each by its whole path
            mark_tables(key);
            const QJsonObject object = value.toObject();
            for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
                if (!define(key + QStringList{it.key()}, it.value()))
                    return false;
            }
            return true;
        }
        // Only the parents are tables; the last part names the value. A top-level key of one part
        // marks nothing.
        mark_tables(key.mid(0, key.size() - 1));
        document.values.insert(joined(key), value);
        return true;
    }

    QString text;
    qsizetype at = 0;
    TomlDocument document;
    QStringList current;        // the table that key = value lines go into
    // Kept apart from document.tables, which also holds parents that were merely implied: after
    // [a.b], a header [a] is still allowed once.
    QSet<QString> headers;      // tables defined by a [header]
    QHash<QString, int> arrays; // arrays of tables, by how many they hold
};

std::optional<TomlDocument> TomlDocument::read(const QByteArray &content)
{
    return TomlReader(QString::fromUtf8(content)).read();
}

QJsonValue TomlDocument::value(const QStringList &key) const
{
    // The explicit default matters: a default-made QJsonValue is null, not undefined, and callers
    // test isUndefined(). A path that names a table gives undefined too, as only its leaves are
    // stored.
    return values.value(joined(key), QJsonValue(QJsonValue::Undefined));
}

bool TomlDocument::has_table(const QStringList &key) const
{
    return tables.contains(joined(key));
}
