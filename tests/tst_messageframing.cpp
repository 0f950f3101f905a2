/*
 * Feeds streams to MessageFraming piece by piece and compares the bodies it gives back, and
 * whether it ends broken, with a table of cases. A second test passes bodies through
 * MessageFraming::frame and back through next, so that writer and reader are checked against each
 * other. Both tests append first and then call next until it stops returning Message, since one
 * append can complete several messages.
 */
#include "analyzer/messageframing.h"

#include <QTest>

// The language server's byte stream cut into message bodies, whatever pieces it arrives in.
class tst_MessageFraming : public QObject
{
    Q_OBJECT

private slots:
    void splitsTheStream_data();
    void splitsTheStream();
    void framedBodiesComeBack();
};

using Pieces = QList<QByteArray>;

// Every byte of `stream` as a piece of its own.
static Pieces bytewise(const QByteArray &stream)
{
    Pieces pieces;
    for (const char c : stream)
        pieces.append(QByteArray(1, c));
    return pieces;
}

void tst_MessageFraming::splitsTheStream_data()
{
    QTest::addColumn<Pieces>("pieces");
    QTest::addColumn<Pieces>("bodies");
    QTest::addColumn<bool>("broken");

    const QByteArray one = "Content-Length: 7\r\n\r\n{\"a\":1}";
    const QByteArray two = "Content-Length: 2\r\n\r\n{}";
    QTest::newRow("one message in one read") << Pieces{one} << Pieces{"{\"a\":1}"} << false;
    // Of these 51 pieces only the 28th and the last complete a message; after the others next has
    // to keep what came and ask for more.
    QTest::newRow("a byte at a time") << bytewise(one + two) << Pieces{"{\"a\":1}", "{}"} << false;
    QTest::newRow("header and body apart")
        << Pieces{"Content-Len", "gth: 7\r\n\r", "\n{\"a\"", ":1}"} << Pieces{"{\"a\":1}"} << false;
    QTest::newRow("several messages in one read")
        << Pieces{one + two + one} << Pieces{"{\"a\":1}", "{}", "{\"a\":1}"} << false;
    // The stream stops inside "Content-Le": an unfinished header is waited for, not broken.
    QTest::newRow("a message and a half")
        << Pieces{one + two.left(10)} << Pieces{"{\"a\":1}"} << false;
    QTest::newRow("other header lines, any case")
        << Pieces{"Content-Type: application/vscode-jsonrpc; charset=utf-8\r\n"
                  "content-length:2\r\n\r\n{}"}
        << Pieces{"{}"} << false;
    QTest::newRow("empty body") << Pieces{"Content-Length: 0\r\n\r\n" + two} << Pieces{"", "{}"}
                                << false;
    // The body is six bytes, quote, CR LF CR LF, quote. Its blank line must be passed over by
    // count, or the body would be cut short.
    QTest::newRow("header end inside the body")
        << Pieces{"Content-Length: 6\r\n\r\n\"\r\n\r\n\"" + two} << Pieces{"\"\r\n\r\n\"", "{}"}
        << false;

    QTest::newRow("no length") << Pieces{"Content-Type: x\r\n\r\n{}"} << Pieces{} << true;
    QTest::newRow("length not a number")
        << Pieces{"Content-Length: 1x\r\n\r\n{}"} << Pieces{} << true;
    QTest::newRow("negative length") << Pieces{"Content-Length: -2\r\n\r\n{}"} << Pieces{} << true;
    QTest::newRow("length near 2^63")
        << Pieces{"Content-Length: 9223372036854775807\r\n\r\n{}"} << Pieces{} << true;
    // This is 2^64 + 2. Wrapped to 64 bits it would read as 2, just the size of the body that
    // follows.
    QTest::newRow("length past 2^64")
        << Pieces{"Content-Length: 18446744073709551618\r\n\r\n{}"} << Pieces{} << true;
    // No body is sent, so the header alone has to be enough for the refusal.
    QTest::newRow("length over the bound")
        << Pieces{"Content-Length: " + QByteArray::number(MessageFraming::max_body_bytes + 1) +
                  "\r\n\r\n"}
        << Pieces{} << true;
    QTest::newRow("header without end")
        << Pieces{QByteArray(MessageFraming::max_header_bytes + 1, 'x')} << Pieces{} << true;
    // Bodies completed before the bad header still count. The third piece is never appended, as
    // the loop stops at Broken.
    QTest::newRow("good messages, then a bad one")
        << Pieces{one, two + "Content-Length: many\r\n\r\n", two} << Pieces{"{\"a\":1}", "{}"}
        << true;
}

void tst_MessageFraming::splitsTheStream()
{
    QFETCH(Pieces, pieces);
    QFETCH(Pieces, bodies);
    QFETCH(bool, broken);

    MessageFraming framing;
    Pieces got;
    MessageFraming::Result last = MessageFraming::Result::NeedMore;
    for (const QByteArray &piece : pieces) {
        framing.append(piece);
        QByteArray body;
        while ((last = framing.next(&body)) == MessageFraming::Result::Message)
            got.append(body);
        if (last == MessageFraming::Result::Broken)
            break;
    }
    QCOMPARE(got, bodies);
    QCOMPARE(last == MessageFraming::Result::Broken, broken);
    QCOMPARE(framing.error().isEmpty(), !broken);
    if (broken) { // and stays so
        framing.append("Content-Length: 2\r\n\r\n{}");
        QByteArray body;
        QCOMPARE(framing.next(&body), MessageFraming::Result::Broken);
    }
}

void tst_MessageFraming::framedBodiesComeBack()
{
    // The last body holds a blank line and a letter of more than one byte in UTF-8, so its length
    // has to be counted in bytes.
    const Pieces bodies = {"{}", QByteArray(100000, 'x'), "", "{\"é\":\"\r\n\r\n\"}"};
    QByteArray stream;
    for (const QByteArray &body : bodies)
        stream += MessageFraming::frame(body);
    MessageFraming framing;
    framing.append(stream);
    Pieces got;
    QByteArray body;
    while (framing.next(&body) == MessageFraming::Result::Message)
        got.append(body);
    QCOMPARE(got, bodies);
}

QTEST_GUILESS_MAIN(tst_MessageFraming)
#include "tst_messageframing.moc"
