/*
 * Runs TomlDocument over two tables of rows. In the first, a text must be read and one path in it
 * must give one value, compared as compact JSON bytes. In the second, read must return an empty
 * optional. Rows share no state, so they can be added or moved freely, but each must fill its
 * columns in the declared order.
 */
#include "analyzer/tomldocument.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// A TOML document read as TOML reads it: each value found by the whole path of its key, however the
// document spells it, and a document that is not TOML refused whole.
class tst_TomlDocument : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with the one of the same name plus "_data" and runs it once per row, so
    // the two must be renamed together.
    void values_data();
    void values();
    void notToml_data();
    void notToml();
};

// A value as compact JSON ("[\"a\"]", "\"s\"", "true"), or "undefined".
static QByteArray written(const QJsonValue &value)
{
    // This test comes first because a QJsonArray stores an undefined value as null, which would
    // make a missing key look like a null.
    if (value.isUndefined())
        return "undefined";
    // QJsonDocument takes only an array or object at the top, so the value is wrapped and the
    // brackets cut off again: "s" becomes ["s"], then "s".
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
}

// Strings, lists and booleans are expected as their JSON kinds, but numbers and dates as strings
// of their source text: x = 1 gives "1" in quotes.
void tst_TomlDocument::values_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("key"); // names joined by "/"
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("a table's key") << QByteArray("[tool.pyright]\ninclude = [\"src\"]\n")
                                   << "tool/pyright/include" << QByteArray("[\"src\"]");
    QTest::newRow("dotted keys at the top") << QByteArray("tool.pyright.include = ['src']\n")
                                            << "tool/pyright/include" << QByteArray("[\"src\"]");
    QTest::newRow("dotted keys in a table, with spaces")
        << QByteArray("[tool]\npyright . include = [\"a\", \"b\"]\n") << "tool/pyright/include"
        << QByteArray("[\"a\",\"b\"]");
    QTest::newRow("an inline table")
        << QByteArray("tool = { pyright = { include = [\"src\"], strict = [] } }\n")
        << "tool/pyright/include" << QByteArray("[\"src\"]");
    QTest::newRow("quoted keys with escapes")
        << QByteArray("[tool.\"\\u0070yright\"]\n'include' = [\"x\"]\n") << "tool/pyright/include"
        << QByteArray("[\"x\"]");
    QTest::newRow("a long escape") << QByteArray("[tool]\n\"pyrigh\\U00000074\".x = 1\n")
                                   << "tool/pyright/x" << QByteArray("\"1\"");
    QTest::newRow("a list over lines, with comments and a trailing comma")
        << QByteArray("[t]\nx = [ # the first\n  \"a\",\n\n  'b', # the second\n]\n") << "t/x"
        << QByteArray("[\"a\",\"b\"]");
    // The second header moves exclude to tool/other/exclude, so the path under pyright must find
    // nothing.
    QTest::newRow("a later table does not hold an earlier one's keys")
        << QByteArray("[tool.pyright]\ninclude = [\"src\"]\n[tool.other]\nexclude = [\"x\"]\n")
        << "tool/pyright/exclude" << QByteArray("undefined");
    QTest::newRow("a key of another table") << QByteArray("[tool.black]\ninclude = \"\\\\.py$\"\n")
                                            << "tool/pyright/include" << QByteArray("undefined");
    QTest::newRow("escapes in a string")
        << QByteArray("x = \"a\\tb\\\"c\\\\\"\n") << "x" << QByteArray("\"a\\tb\\\"c\\\\\"");
    QTest::newRow("a literal string keeps backslashes")
        << QByteArray("x = 'C:\\dir'\n") << "x" << QByteArray("\"C:\\\\dir\"");
    // The line break right after the opening quotes is dropped; the one between the words stays.
    QTest::newRow("a multi-line string") << QByteArray("x = \"\"\"\nfirst\nsecond\"\"\"\n") << "x"
                                         << QByteArray("\"first\\nsecond\"");
    // The backslash swallows the line break and the indentation after it, while the space before
    // it stays.
    QTest::newRow("a multi-line string with a line-ending backslash")
        << QByteArray("x = \"\"\"one \\\n    two\"\"\"\n") << "x" << QByteArray("\"one two\"");
    QTest::newRow("a multi-line string that holds a table's look")
        << QByteArray("[a]\nx = '''\n[tool.pyright]\ninclude = ['y']\n'''\n")
        << "tool/pyright/include" << QByteArray("undefined");
    // Five quotes follow the a: the last three close the string and the first two belong to it.
    QTest::newRow("quotes before the closing ones")
        << QByteArray("x = \"\"\"a\"\"\"\"\"\n") << "x" << QByteArray("\"a\\\"\\\"\"");
    // Only b is looked up; the other lines just have to be read without the document being
    // refused.
    QTest::newRow("numbers, dates and booleans")
        << QByteArray("a = 1_000\nb = 1979-05-27 07:32:00Z\nc = true\nd = -inf\n") << "b"
        << QByteArray("\"1979-05-27 07:32:00Z\"");
    QTest::newRow("a boolean") << QByteArray("c = false # no\n") << "c" << QByteArray("false");
    // A number in the path picks an element counted from 0, so 1 is the second [[tool.x]].
    QTest::newRow("an array of tables")
        << QByteArray("[[tool.x]]\nn = 1\n[[tool.x]]\nn = 2\n[tool.pyright]\ninclude = []\n")
        << "tool/x/1/n" << QByteArray("\"2\"");
    QTest::newRow("CR LF line ends and a byte order mark")
        << QByteArray("\xef\xbb\xbf[tool.pyright]\r\ninclude = [\"src\"]\r\n")
        << "tool/pyright/include" << QByteArray("[\"src\"]");
}

void tst_TomlDocument::values()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, key);
    QFETCH(QByteArray, value);
    const std::optional<TomlDocument> read = TomlDocument::read(document);
    // QVERIFY returns on failure, so the next line never dereferences an empty optional.
    QVERIFY(read);
    QCOMPARE(written(read->value(key.split(QLatin1Char('/')))), value);
}

void tst_TomlDocument::notToml_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::newRow("an unclosed header") << QByteArray("[tool.pyright\ninclude = []\n");
    QTest::newRow("an unclosed string") << QByteArray("x = \"abc\n");
    QTest::newRow("an unclosed list") << QByteArray("x = [1, 2\n");
    QTest::newRow("a key defined twice") << QByteArray("x = 1\nx = 2\n");
    QTest::newRow("a table defined twice") << QByteArray("[a]\n[a]\n");
    QTest::newRow("a key below a value") << QByteArray("a = 1\na.b = 2\n");
    QTest::newRow("a key without a value") << QByteArray("x =\n");
    QTest::newRow("two values on one line") << QByteArray("x = 1 y = 2\n");
    QTest::newRow("an unknown escape") << QByteArray("x = \"\\q\"\n");
    // The line break after the comma is the error here; the same break inside a list is accepted
    // above.
    QTest::newRow("an inline table over lines") << QByteArray("x = { a = 1,\n b = 2 }\n");
    QTest::newRow("a key that is no key") << QByteArray("a b = 1\n");
}

void tst_TomlDocument::notToml()
{
    QFETCH(QByteArray, document);
    QVERIFY(!TomlDocument::read(document));
}

QTEST_GUILESS_MAIN(tst_TomlDocument)
#include "tst_tomldocument.moc"
