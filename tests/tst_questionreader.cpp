#include "analyzer/questionreader.h"

#include <QFile>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The service's socket with no service behind it: which connections are read, closed or refused,
// and what is handed over.
class tst_QuestionReader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void oneQuestionPerConnection();
    void silentConnectionIsClosed();
    void tooLongAQuestionIsClosed();
    void theOldestSilentConnectionMakesRoom();
    void noRoomWhenEveryConnectionHasAsked();
    void listensInPlaceOfALeftBehindSocket();

private:
    void start(QuestionReader::Limits limits);
    std::unique_ptr<QLocalSocket> connected() const;
    // What the reader's side wrote until it closed the connection.
    static QByteArray answer_of(QLocalSocket &socket);

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QuestionReader> reader;
    QString server_name;
    QList<ServiceRequest> requests;
    QList<QLocalSocket *> asking; // the connections of `requests`
    bool answer_at_once = true;
};

// Generous bounds, for a busy machine: each waits for a condition.
static constexpr int wait_ms = 30000;

void tst_QuestionReader::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    server_name = dir->filePath(QStringLiteral("service.sock"));
    requests.clear();
    asking.clear();
    answer_at_once = true;
}

void tst_QuestionReader::cleanup()
{
    reader.reset();
    dir.reset();
}

void tst_QuestionReader::start(QuestionReader::Limits limits)
{
    reader = std::make_unique<QuestionReader>(limits);
    connect(reader.get(), &QuestionReader::asked, this,
            [this](QLocalSocket *socket, const ServiceRequest &request) {
                requests.append(request);
                asking.append(socket);
                if (answer_at_once)
                    QuestionReader::answer(socket, QByteArray::number(int(request.kind)));
            });
    QString error;
    QVERIFY2(reader->listen(server_name, &error), qPrintable(error));
}

std::unique_ptr<QLocalSocket> tst_QuestionReader::connected() const
{
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(server_name);
    if (!socket->waitForConnected(wait_ms))
        return nullptr;
    return socket;
}

QByteArray tst_QuestionReader::answer_of(QLocalSocket &socket)
{
    QByteArray answer;
    (void)QTest::qWaitFor(
        [&] {
            answer += socket.readAll();
            return socket.state() == QLocalSocket::UnconnectedState;
        },
        wait_ms);
    return answer + socket.readAll();
}

// The first line is read and handed over with its connection, answered, and the connection
// closed; whatever came after it is not read.
void tst_QuestionReader::oneQuestionPerConnection()
{
    start({});
    const std::unique_ptr<QLocalSocket> client = connected();
    QVERIFY(client);
    client->write("{\"status\": true}\n{\"stop\": true}\n");
    QCOMPARE(answer_of(*client), QByteArray::number(int(ServiceRequest::Status)));
    QCOMPARE(requests.size(), 1);
    QCOMPARE(int(requests.first().kind), int(ServiceRequest::Status));
}

void tst_QuestionReader::silentConnectionIsClosed()
{
    QuestionReader::Limits limits;
    limits.question_timeout_ms = 300;
    start(limits);
    const std::unique_ptr<QLocalSocket> silent = connected();
    QVERIFY(silent);
    QTRY_COMPARE_WITH_TIMEOUT(silent->state(), QLocalSocket::UnconnectedState, wait_ms);
    QVERIFY(requests.isEmpty());
}

// A line that does not end within the bound is not buffered without end.
void tst_QuestionReader::tooLongAQuestionIsClosed()
{
    QuestionReader::Limits limits;
    limits.max_question_bytes = 1024;
    start(limits);
    const std::unique_ptr<QLocalSocket> endless = connected();
    QVERIFY(endless);
    endless->write(QByteArray(4 * limits.max_question_bytes, 'x'));
    QTRY_COMPARE_WITH_TIMEOUT(endless->state(), QLocalSocket::UnconnectedState, wait_ms);
    QVERIFY(requests.isEmpty());
}

// One connection more than may be open closes the oldest that has not asked; the others stay.
void tst_QuestionReader::theOldestSilentConnectionMakesRoom()
{
    QuestionReader::Limits limits;
    limits.max_connections = 2;
    limits.question_timeout_ms = 10 * wait_ms; // none is closed for its silence
    start(limits);
    const std::unique_ptr<QLocalSocket> oldest = connected();
    const std::unique_ptr<QLocalSocket> older = connected();
    const std::unique_ptr<QLocalSocket> newest = connected();
    QVERIFY(oldest && older && newest);
    QTRY_COMPARE_WITH_TIMEOUT(oldest->state(), QLocalSocket::UnconnectedState, wait_ms);
    newest->write("{\"stop\": true}\n");
    QCOMPARE(answer_of(*newest), QByteArray::number(int(ServiceRequest::Stop)));
    QCOMPARE(older->state(), QLocalSocket::ConnectedState);
    older->write("{\"status\": true}\n");
    QCOMPARE(answer_of(*older), QByteArray::number(int(ServiceRequest::Status)));
}

// While every open connection has asked and waits for its answer, one more is refused; the
// others are answered as usual.
void tst_QuestionReader::noRoomWhenEveryConnectionHasAsked()
{
    QuestionReader::Limits limits;
    limits.max_connections = 1;
    limits.question_timeout_ms = 10 * wait_ms;
    start(limits);
    answer_at_once = false;
    const std::unique_ptr<QLocalSocket> waiting = connected();
    QVERIFY(waiting);
    waiting->write("{\"root\": \"/work\", \"file\": \"/work/a.py\"}\n");
    QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 1, wait_ms);
    QCOMPARE(int(requests.first().kind), int(ServiceRequest::Question));

    QLocalSocket refused;
    refused.connectToServer(server_name);
    QTRY_COMPARE_WITH_TIMEOUT(refused.state(), QLocalSocket::UnconnectedState, wait_ms);
    QCOMPARE(requests.size(), 1);
    QuestionReader::answer(asking.first(), "answered");
    QCOMPARE(answer_of(*waiting), QByteArray("answered"));
}

void tst_QuestionReader::listensInPlaceOfALeftBehindSocket()
{
#ifndef Q_OS_UNIX
    QSKIP("a named pipe leaves nothing behind");
#else
    QFile left(server_name);
    QVERIFY(left.open(QIODevice::WriteOnly));
    left.close();
    start({});
    const std::unique_ptr<QLocalSocket> client = connected();
    QVERIFY(client);
    client->write("{}\n");
    QCOMPARE(answer_of(*client), QByteArray::number(int(ServiceRequest::NotAQuestion)));
#endif
}

QTEST_GUILESS_MAIN(tst_QuestionReader)
#include "tst_questionreader.moc"
