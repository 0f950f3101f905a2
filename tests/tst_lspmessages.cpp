/*
 * Checks the message types in two directions. What the service sends is turned into JSON text by
 * params, parsed, read back and compared with the message it came from. What it receives, the
 * result of a diagnostic request, is given as raw JSON in many shapes, and Report::read must
 * either return a report or refuse it with a reason. The answer to a configuration request is
 * compared directly with the expected array.
 */
#include "analyzer/lspmessages.h"

#include <QJsonDocument>
#include <QTest>

#include <functional>

// The language server messages the service sends, written and read back through their text, and
// the reports it reads, of the right shape and of every wrong one.
class tst_LspMessages : public QObject
{
    Q_OBJECT

private slots:
    void roundTrips_data();
    void roundTrips();
    void reports_data();
    void reports();
    void configurationKeepsTheDefaults();
};

// Through the text a message travels as: written, framed as JSON, parsed again.
static QJsonValue through_text(const QJsonObject &params)
{
    return QJsonDocument::fromJson(QJsonDocument(params).toJson(QJsonDocument::Compact)).object();
}

// Hides the message type behind a plain function, so that one data column can hold messages of
// different types. The lambda keeps its own copy, as the message passed in is a temporary that is
// gone when the test runs. A type used here needs params, a static read that returns an optional,
// and operator==.
template <typename Message> static std::function<bool()> round_trip(const Message &message)
{
    return [message] {
        const std::optional<Message> read = Message::read(through_text(message.params()));
        return read && *read == message;
    };
}

void tst_LspMessages::roundTrips_data()
{
    QTest::addColumn<std::function<bool()>>("trip");
    using namespace LspMessages;
    // Holds a percent-encoded letter, which must come back still encoded.
    const QString uri = QStringLiteral("file:///home/u/w%C3%B6rk/temp_analysis.py");
    QTest::newRow("initialize") << round_trip(
        Initialize{4242, QStringLiteral("file:///home/u/work"), QStringLiteral("/home/u/work")});
    QTest::newRow("didOpen, with a text of every kind")
        << round_trip(DidOpen{uri, 1, QStringLiteral("x = \"\\u00e9\\n\"\r\n\t# \u00e9\u4e2d\n")});
    // A null QString may come back as an empty one; the two compare equal.
    QTest::newRow("didOpen, empty") << round_trip(DidOpen{uri, 1, QString()});
    QTest::newRow("didChange") << round_trip(DidChange{uri, 17, QStringLiteral("y = 2\n")});
    QTest::newRow("didClose") << round_trip(DidClose{uri});
    QTest::newRow("didChangeWatchedFiles") << round_trip(DidChangeWatchedFiles{
        {{uri, 1}, {uri + QStringLiteral("x"), 2}, {QStringLiteral("file:///a.py"), 3}}});
    // An empty list must be read back as a message with no changes, not as a failure.
    QTest::newRow("didChangeWatchedFiles, none") << round_trip(DidChangeWatchedFiles{});
    QTest::newRow("diagnostic") << round_trip(DocumentDiagnostic{uri});
}

void tst_LspMessages::roundTrips()
{
    QFETCH(std::function<bool()>, trip);
    QVERIFY(trip());
}

void tst_LspMessages::reports_data()
{
    QTest::addColumn<QByteArray>("result");
    // An empty list gives 0, which is still a report and so differs from -1.
    QTest::addColumn<int>("items"); // -1: not a report

    const QByteArray item = R"({"range": {"start": {"line": 3, "character": 0},
        "end": {"line": 3, "character": 5}}, "message": "m", "severity": 1, "code": "r"})";
    QTest::newRow("none") << QByteArray(R"({"kind": "full", "items": []})") << 0;
    QTest::newRow("two") << R"({"kind": "full", "resultId": "1", "items": [)" + item + "," + item +
                                "]}"
                         << 2;
    QTest::newRow("without a severity or a code")
        << QByteArray(R"({"kind": "full", "items": [{"range": {"start": {"line": 0, "character": 1},
            "end": {"line": 0, "character": 2}}, "message": "m"}]})")
        << 1;
    // From here on the JSON is valid but its shape is wrong. One bad item is enough to refuse the
    // whole report, and nothing is converted: a line given as "3" is not taken for 3, nor is 1.5
    // rounded.
    QTest::newRow("items not a list")
        << QByteArray(R"({"kind": "full", "items": "not an array"})") << -1;
    QTest::newRow("items left out") << QByteArray(R"({"kind": "full"})") << -1;
    QTest::newRow("no kind") << QByteArray(R"({"items": []})") << -1;
    QTest::newRow("unchanged, with nothing")
        << QByteArray(R"({"kind": "unchanged", "resultId": "1"})") << -1;
    QTest::newRow("null") << QByteArray("null") << -1;
    QTest::newRow("a list") << QByteArray("[]") << -1;
    QTest::newRow("an item that is a number")
        << QByteArray(R"({"kind": "full", "items": [7]})") << -1;
    QTest::newRow("an item without a range")
        << QByteArray(R"({"kind": "full", "items": [{"message": "m"}]})") << -1;
    QTest::newRow("a line that is text")
        << QByteArray(R"({"kind": "full", "items": [{"range": {"start": {"line": "3",
            "character": 0}, "end": {"line": 3, "character": 0}}, "message": "m"}]})")
        << -1;
    QTest::newRow("a line below zero")
        << QByteArray(R"({"kind": "full", "items": [{"range": {"start": {"line": -1,
            "character": 0}, "end": {"line": 3, "character": 0}}, "message": "m"}]})")
        << -1;
    QTest::newRow("a line that is no whole number")
        << QByteArray(R"({"kind": "full", "items": [{"range": {"start": {"line": 1.5,
            "character": 0}, "end": {"line": 3, "character": 0}}, "message": "m"}]})")
        << -1;
    QTest::newRow("a message that is no text")
        << QByteArray(R"({"kind": "full", "items": [{"range": {"start": {"line": 1,
            "character": 0}, "end": {"line": 3, "character": 0}}, "message": 5}]})")
        << -1;
    QTest::newRow("an unknown severity")
        << QByteArray(R"({"kind": "full", "items": [{"range": {"start": {"line": 1,
            "character": 0}, "end": {"line": 3, "character": 0}}, "message": "m",
            "severity": 9}]})")
        << -1;
}

// A report of the right shape is read whole; anything else is no report, and says why.
void tst_LspMessages::reports()
{
    QFETCH(QByteArray, result);
    QFETCH(int, items);
    QJsonParseError error;
    // QJsonDocument takes an object or an array at the top, so a bare null could not be parsed by
    // itself. The brackets make each result the first element of an array.
    const QJsonDocument document = QJsonDocument::fromJson("[" + result + "]", &error);
    // Makes sure that a row fails for its shape and not for a slip in its JSON.
    QCOMPARE(error.error, QJsonParseError::NoError);
    QString why;
    const auto report =
        LspMessages::DocumentDiagnostic::Report::read(document.array().first(), &why);
    QCOMPARE(report ? int(report->items.size()) : -1, items);
    // The reason is filled in exactly when there is no report: a good one must leave it empty.
    QCOMPARE(why.isEmpty(), bool(report));
    // A report written out by result and read again must equal the first. Both sides are
    // optionals, so a failed second reading would differ as well.
    if (report)
        QCOMPARE(LspMessages::DocumentDiagnostic::Report::read(report->result()), report);
}

void tst_LspMessages::configurationKeepsTheDefaults()
{
    const QJsonValue asked =
        QJsonDocument::fromJson(
            R"({"items": [{"section": "python"}, {"section": "python.analysis"}]})")
            .object();
    // One null for each section asked about, so two items give two nulls. The language server
    // protocol matches answers to items by position, so leaving one out would shift the rest.
    QCOMPARE(LspMessages::configuration_answer(asked),
             QJsonArray({QJsonValue::Null, QJsonValue::Null}));
    // Without a list of items the answer is an empty array, not null.
    QCOMPARE(LspMessages::configuration_answer(QJsonObject()), QJsonArray());
}

// JSON and strings need no window system, so the test runs with a QCoreApplication.
QTEST_GUILESS_MAIN(tst_LspMessages)
#include "tst_lspmessages.moc"
