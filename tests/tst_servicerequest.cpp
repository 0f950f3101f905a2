/*
 * Checks how one line of JSON becomes a ServiceRequest: its kind, the client's process id, the
 * paths, the text and the environment. Each row of parse_data holds a line and the values expected
 * from it, and parse compares them after a single call. Rows that carry two competing fields fix
 * which one wins, and rows around the size limit fix where a text becomes too large.
 */
#include "analyzer/servicerequest.h"

#include <QJsonDocument>
#include <QTest>

// What a line sent to the service asks for.
class tst_ServiceRequest : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
};

// The limit on a text's size, in UTF-8 bytes, that the table is read with.
static constexpr qint64 max_text_bytes = 8;

void tst_ServiceRequest::parse_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("kind");
    QTest::addColumn<qint64>("client_pid");
    QTest::addColumn<QString>("text"); // the text, when the request carries one
    QTest::addColumn<bool>("if_needed");
    QTest::addColumn<QString>("environment"); // its PYTHONPATH

    using R = ServiceRequest;
    const QByteArray where = R"("root": "/work", "file": "/work/a.py")";
    // Adds fields to the two paths and closes the object: "\"text\": \"x\"" gives {"root":
    // "/work", "file": "/work/a.py", "text": "x"}. An empty string adds no comma, which JSON would
    // not accept before the brace.
    const auto with = [&where](const char *fields) {
        return "{" + where + (*fields ? ", " : "") + fields + "}";
    };

    QTest::newRow("a question") << with(R"("text": "x = 1")") << int(R::Question) << qint64(0)
                                << "x = 1" << false << QString();
    QTest::newRow("a question with an environment")
        << with(R"("text": "", "environment": {"PYTHONPATH": "/extra"})") << int(R::Question)
        << qint64(0) << "" << false << "/extra";
    // A line without a text is still a question, with an empty text.
    QTest::newRow("a question with its client") << with(R"("client_pid": 4242)") << int(R::Question)
                                                << qint64(4242) << "" << false << QString();
    // A negative id comes out as 0, the same value as when no client is named.
    QTest::newRow("no process id below 1")
        << with(R"("client_pid": -5)") << int(R::Question) << qint64(0) << "" << false << QString();
    QTest::newRow("stop") << QByteArray(R"({"stop": true})") << int(R::Stop) << qint64(0)
                          << QString() << false << QString();
    QTest::newRow("stop, with a client")
        << QByteArray(R"({"stop": true, "client_pid": 7})") << int(R::Stop) << qint64(7)
        << QString() << false << QString();
    // Status is written first in the line, so the order of the fields does not decide.
    QTest::newRow("stop before a status")
        << QByteArray(R"({"status": true, "stop": true})") << int(R::Stop) << qint64(0) << QString()
        << false << QString();
    QTest::newRow("a status before a question")
        << with(R"("status": true, "text": "x")") << int(R::Status) << qint64(0) << QString()
        << false << QString();
    // Root and file are both required: the text here, or the warm-up in the next row, does not
    // make up for a missing one.
    QTest::newRow("no root") << QByteArray(R"({"file": "/work/a.py", "text": "x"})")
                             << int(R::NotAQuestion) << qint64(0) << QString() << false
                             << QString();
    QTest::newRow("no file") << QByteArray(R"({"root": "/work", "warm_up": true})")
                             << int(R::NotAQuestion) << qint64(0) << QString() << false
                             << QString();
    // Malformed input is an ordinary result with a kind of its own, and the other fields keep
    // their empty values.
    QTest::newRow("not JSON") << QByteArray("root=/work") << int(R::NotAQuestion) << qint64(0)
                              << QString() << false << QString();
    QTest::newRow("not an object")
        << QByteArray(R"(["/work", "/work/a.py"])") << int(R::NotAQuestion) << qint64(0)
        << QString() << false << QString();
    // The limit is inclusive: 8 bytes pass and the 9 of the next row do not.
    QTest::newRow("a text of the largest size") << with(R"("text": "12345678")") << int(R::Question)
                                                << qint64(0) << "12345678" << false << QString();
    QTest::newRow("a text too large") << with(R"("text": "123456789")") << int(R::TooLarge)
                                      << qint64(0) << "123456789" << false << QString();
    // Five characters of two bytes each make 10 bytes, over the limit of 8; counting characters
    // would let them through. The bytes are escapes in an ordinary literal, since a raw one would
    // keep the backslashes.
    QTest::newRow("a text too large in UTF-8")
        << with("\"text\": \"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"") << int(R::TooLarge)
        << qint64(0) << QStringLiteral("\u00e9\u00e9\u00e9\u00e9\u00e9") << false << QString();
    // Size is judged for a text to prepare as well, and decides the kind before `prepare` does.
    QTest::newRow("a text too large to prepare")
        << with(R"("prepare": true, "text": "123456789")") << int(R::TooLarge) << qint64(0)
        << "123456789" << false << QString();
    QTest::newRow("a warm-up") << with(R"("warm_up": true)") << int(R::WarmUp) << qint64(0) << ""
                               << false << QString();
    QTest::newRow("a warm-up if needed") << with(R"("warm_up": true, "if_needed": true)")
                                         << int(R::WarmUp) << qint64(0) << "" << true << QString();
    QTest::newRow("a text to prepare")
        << with(R"("prepare": true, "text": "x = 1")") << int(R::Prepare) << qint64(0) << "x = 1"
        << false << QString();
    // With both fields set, `prepare` wins over `warm_up`.
    QTest::newRow("a text to prepare, not a warm-up")
        << with(R"("prepare": true, "warm_up": true, "text": "x")") << int(R::Prepare) << qint64(0)
        << "x" << false << QString();
}

void tst_ServiceRequest::parse()
{
    QFETCH(QByteArray, line);
    QFETCH(int, kind);
    QFETCH(qint64, client_pid);
    QFETCH(QString, text);
    QFETCH(bool, if_needed);
    QFETCH(QString, environment);

    // The line is passed with its line end, which parse must accept after the JSON.
    const ServiceRequest request = ServiceRequest::parse(line + '\n', max_text_bytes);
    QCOMPARE(int(request.kind), kind);
    QCOMPARE(request.client_pid, client_pid);
    // Only these other kinds carry paths and a text. A text too large is among them: the request
    // still holds it in full.
    if (kind != ServiceRequest::Stop && kind != ServiceRequest::Status &&
        kind != ServiceRequest::NotAQuestion) {
        QCOMPARE(request.root, QStringLiteral("/work"));
        QCOMPARE(request.file, QStringLiteral("/work/a.py"));
        QCOMPARE(request.text, text);
    }
    QCOMPARE(request.if_needed, if_needed);
    // Without an environment this is an empty string, which QCOMPARE takes as equal to the null
    // QString of the table.
    QCOMPARE(request.environment.value(QLatin1String("PYTHONPATH")).toString(), environment);
}

QTEST_GUILESS_MAIN(tst_ServiceRequest)
#include "tst_servicerequest.moc"
