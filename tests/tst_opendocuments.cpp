/*
 * Hands texts to an OpenDocuments and records, through the callback it is built with, the messages
 * it wants sent, so no language server has to run. One test follows a single path through opening,
 * two changes, closing and opening again; the other checks, row by row, whether a path is still
 * open once answered() has been called for it.
 */
#include "analyzer/languageserverclient.h"
#include "analyzer/lspmessages.h"
#include "analyzer/opendocuments.h"

#include <QTest>

// The documents a language server has open: opened once, then changed whole with rising
// versions, closed after an answer unless their text comes with every question.
class tst_OpenDocuments : public QObject
{
    Q_OBJECT

private slots:
    void versionsRiseFromTheOpening();
    void closedAfterTheAnswerUnlessKept_data();
    void closedAfterTheAnswerUnlessKept();
};

struct Sent
{
    QString method;
    QJsonObject params;
};

void tst_OpenDocuments::versionsRiseFromTheOpening()
{
    QList<Sent> sent;
    // The callback holds sent by reference, so the list is declared first and outlives documents.
    OpenDocuments documents([&sent](const QString &method, const QJsonObject &params) {
        sent.append({method, params});
    });
    const QString path = QStringLiteral("/w/temp_analysis.py");
    const QString uri = LanguageServerClient::uri_of(path);
    documents.hand_over(path, QStringLiteral("x = 1\n"));
    documents.hand_over(path, QStringLiteral("x = 2\n"));
    documents.hand_over(path, QStringLiteral("x = 3\n"));
    // Three texts make three messages, with versions 1, 2 and 3: the first opens the document and
    // the later two change it.
    QCOMPARE(sent.size(), 3);
    QCOMPARE(sent.at(0).method, QLatin1String(LspMessages::DidOpen::method));
    QCOMPARE(LspMessages::DidOpen::read(sent.at(0).params),
             (LspMessages::DidOpen{uri, 1, QStringLiteral("x = 1\n")}));
    QCOMPARE(sent.at(2).method, QLatin1String(LspMessages::DidChange::method));
    QCOMPARE(LspMessages::DidChange::read(sent.at(2).params),
             (LspMessages::DidChange{uri, 3, QStringLiteral("x = 3\n")}));
    QCOMPARE(documents.version(path), 3);
    documents.close(path);
    QVERIFY(!documents.is_open(path));
    // A second close must send nothing: three texts and one close make the four messages counted
    // next.
    documents.close(path); // closed once
    QCOMPARE(sent.size(), 4);
    documents.hand_over(path, QStringLiteral("x = 4\n")); // opened anew
    QCOMPARE(LspMessages::DidOpen::read(sent.last().params)->version, 1);
}

void tst_OpenDocuments::closedAfterTheAnswerUnlessKept_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("prepared");
    QTest::addColumn<bool>("open");
    QTest::newRow("the editor's own file")
        << QStringLiteral("/w/temp_analysis.py") << false << true;
    QTest::newRow("a text handed over ahead") << QStringLiteral("/w/other.py") << true << true;
    QTest::newRow("a file asked about from a shell")
        << QStringLiteral("/w/mod.py") << false << false;
}

void tst_OpenDocuments::closedAfterTheAnswerUnlessKept()
{
    QFETCH(QString, path);
    QFETCH(bool, prepared);
    QFETCH(bool, open);
    QStringList methods;
    OpenDocuments documents(
        [&methods](const QString &method, const QJsonObject &) { methods.append(method); });
    documents.hand_over(path, QStringLiteral("x = 1\n"));
    documents.answered(path, prepared);
    QCOMPARE(documents.is_open(path), open);
    // The last message is a DidClose exactly when the document ends up closed; for a kept one it
    // is still the message that handed the text over.
    QCOMPARE(methods.last() == QLatin1String(LspMessages::DidClose::method), !open);
}

QTEST_GUILESS_MAIN(tst_OpenDocuments)
#include "tst_opendocuments.moc"
