#include "common/sourcetext.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

class tst_SourceText : public QObject
{
    Q_OBJECT

private slots:
    void decode_data();
    void decode();
    void encode_usesPlatformLineEndingsAndNoMark();
    void randomBytes();
    void roundTripThroughFile();
    void readMissingFileReportsReason();
    void failedWriteKeepsOldContent_data();
    void failedWriteKeepsOldContent();
};

void tst_SourceText::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("ascii") << QByteArray("print(1)\n") << QStringLiteral("print(1)\n");
    QTest::newRow("byte-order mark kept")
        << QByteArray("\xEF\xBB\xBFx = 1") << QString(QChar(0xFEFF)) + QStringLiteral("x = 1");
    QTest::newRow("latin-1 cafe") << QByteArray("caf\xE9") << QStringLiteral("caf");
    QTest::newRow("latin-1 in the middle")
        << QByteArray("caf\xE9 noir") << QStringLiteral("caf noir");
    QTest::newRow("real replacement character kept") << QByteArray("a\xEF\xBF\xBD"
                                                                   "b")
                                                     << QStringLiteral("a\uFFFDb");
    QTest::newRow("lone continuation bytes") << QByteArray("a\x80\xBF"
                                                           "b")
                                             << QStringLiteral("ab");
    QTest::newRow("overlong slash") << QByteArray("a\xC0\xAF"
                                                  "b")
                                    << QStringLiteral("ab");
    QTest::newRow("encoded surrogate") << QByteArray("a\xED\xA0\x80"
                                                     "b")
                                       << QStringLiteral("ab");
    QTest::newRow("above U+10FFFF") << QByteArray("a\xF4\x90\x80\x80"
                                                  "b")
                                    << QStringLiteral("ab");
    QTest::newRow("truncated at the end") << QByteArray("ok\xE2\x82") << QStringLiteral("ok");
    QTest::newRow("bad byte then valid multibyte")
        << QByteArray("\xFF\xC3\xA9t\xC3\xA9") << QStringLiteral("\u00E9t\u00E9");
    QTest::newRow("four-byte character")
        << QByteArray("\xF0\x9F\x90\x8D") << QStringLiteral("\U0001F40D");
    QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << QStringLiteral("a\nb\n");
    QTest::newRow("lone CR") << QByteArray("a\rb\r") << QStringLiteral("a\nb\n");
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QStringLiteral("a\n\nb");
    QTest::newRow("empty") << QByteArray() << QString();
}

void tst_SourceText::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(SourceText::decode(bytes), text);
}

void tst_SourceText::encode_usesPlatformLineEndingsAndNoMark()
{
    const QString text = QStringLiteral("a\nb\u00E9\n");
#ifdef Q_OS_WIN
    QCOMPARE(SourceText::encode(text), QByteArray("a\r\nb\xC3\xA9\r\n"));
#else
    QCOMPARE(SourceText::encode(text), QByteArray("a\nb\xC3\xA9\n"));
#endif
}

// Valid UTF-8 must come back unchanged; anything else must decode without failing into text that
// survives its own round trip.
void tst_SourceText::randomBytes()
{
    QRandomGenerator random(20261216);
    for (int round = 0; round < 2000; ++round) {
        QString valid;
        const int length = random.bounded(40);
        for (int i = 0; i < length; ++i) {
            char32_t codePoint = random.bounded(0x80);
            switch (random.bounded(4)) {
            case 1:
                codePoint = 0x80 + random.bounded(0x780);
                break;
            case 2:
                codePoint = 0x800 + random.bounded(0xD000);
                break; // stays below surrogates
            case 3:
                codePoint = 0x10000 + random.bounded(0x100000);
                break;
            default:
                break;
            }
            if (codePoint == '\r')
                continue;
            valid.append(QString::fromUcs4(&codePoint, 1));
        }
        QCOMPARE(SourceText::decode(valid.toUtf8()), valid);

        QByteArray noise(random.bounded(64), Qt::Uninitialized);
        for (char &byte : noise)
            byte = static_cast<char>(random.bounded(256));
        const QString decoded = SourceText::decode(noise);
        QVERIFY(!decoded.contains(QLatin1Char('\r')));
        QCOMPARE(SourceText::decode(decoded.toUtf8()), decoded);
    }
}

void tst_SourceText::roundTripThroughFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("r\u00E9sum\u00E9.py"));
    const QString text = QString(QChar(0xFEFF)) +
                         QStringLiteral("s = \"\u00E7a \u4E2D\u6587 \U0001F40D\"\nprint(s)\n");
    QCOMPARE(SourceText::write(path, text), QString());

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), SourceText::encode(text));

    const SourceText::ReadResult read = SourceText::read(path);
    QVERIFY(read.ok);
    QCOMPARE(read.text, text);
}

void tst_SourceText::readMissingFileReportsReason()
{
    QTemporaryDir dir;
    const SourceText::ReadResult read = SourceText::read(dir.filePath(QStringLiteral("nope.py")));
    QVERIFY(!read.ok);
    QVERIFY(!read.error.isEmpty());
}

void tst_SourceText::failedWriteKeepsOldContent_data()
{
    QTest::addColumn<QString>("target");
    // Paths that no write can succeed on, even for root.
    QTest::newRow("inside a regular file") << QStringLiteral("old.py/new.py");
    QTest::newRow("a directory") << QStringLiteral("folder");
}

void tst_SourceText::failedWriteKeepsOldContent()
{
    QFETCH(QString, target);
    QTemporaryDir dir;
    const QString old = dir.filePath(QStringLiteral("old.py"));
    QCOMPARE(SourceText::write(old, QStringLiteral("keep me\n")), QString());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));

    QVERIFY(!SourceText::write(dir.filePath(target), QStringLiteral("new\n")).isEmpty());
    QCOMPARE(SourceText::read(old).text, QStringLiteral("keep me\n"));
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("folder"))).isDir());
}

QTEST_GUILESS_MAIN(tst_SourceText)
#include "tst_sourcetext.moc"
