/*
 * Compares reading a file through SourceReader in small parts with SourceText::decode on the same
 * bytes in one go, and checks the limit, the size and the errors of the reader. Tests write their
 * bytes into a temporary folder that init() renews, open a reader on the path and call read()
 * until at_end(). Text and dropped count must then equal those of the whole, so the tables hold
 * input bytes and no expected text. The later tests use plain ASCII or zero bytes, where one byte
 * is one character and lengths can be compared with the limit directly.
 */
#include "common/sourcereader.h"
#include "common/sourcetext.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

// Reading a file in parts: the parts joined are the text of the whole file, wherever the parts
// end; the size is known before anything is read; no more than the limit is read.
class tst_SourceReader : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void partsJoinToTheWholeText_data();
    void partsJoinToTheWholeText();
    void randomBytesInRandomParts();
    void sizeIsKnownBeforeReading();
    void readsNoMoreThanTheLimit_data();
    void readsNoMoreThanTheLimit();
    void fileGrowingWhileReadStopsAtTheLimit();
    void refusesWhatIsNotARegularFile();

private:
    QString write_file(const QByteArray &bytes) const;

    std::unique_ptr<QTemporaryDir> dir;
};

struct Read
{
    QString text;
    qsizetype dropped = 0;
    qsizetype parts = 0;
};

// The whole file read in parts of `bytes` each.
static Read read_in_parts(const QString &path, qint64 bytes, qint64 limit = qint64(1) << 40)
{
    // The default limit, 2^40 bytes, is far above any file written here, so it plays no part
    // unless a test passes its own.
    SourceReader reader(path, limit);
    Read read;
    while (!reader.at_end()) {
        read.text += reader.read(bytes);
        ++read.parts;
    }
    // Taken after the loop, when the count covers the whole file.
    read.dropped = reader.dropped();
    return read;
}

void tst_SourceReader::init()
{
    // Qt Test calls this before each data row too, and assigning the new folder deletes the
    // previous one with its files.
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

// Returns an empty path on failure. The same name is truncated and reused, so a later call
// replaces the content of an earlier one.
QString tst_SourceReader::write_file(const QByteArray &bytes) const
{
    QString path = dir->filePath(QStringLiteral("file.py"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

// Each file is read in parts of every size from 1 to 9 bytes, and in one part, so that a part ends
// at every byte of what matters.
void tst_SourceReader::partsJoinToTheWholeText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("CR LF") << QByteArray("ab\r\ncd\r\n\r\nef");
    QTest::newRow("lone CR") << QByteArray("ab\rcd\r\rx\r");
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb\r\r\r\n");
    QTest::newRow("CR, bad byte, LF") << QByteArray("a\r\xFF\nb");
    // Truncated sequences separate the CR from the LF, so with one-byte parts several reads lie
    // between the two.
    QTest::newRow("CR, bytes left out, LF")
        << QByteArray("a\r\xF0\x9F\x90\xE2\x82\nb\r\xF0\x9F\n\r\n");
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBFx = 1\n");
    QTest::newRow("U+FEFF further on") << QByteArray("x\xEF\xBB\xBFy\n\xEF\xBB\xBF");
    // The literal is split because a hex escape takes every hex digit that follows: "\xA7a" would
    // be one escape.
    QTest::newRow("two-byte characters") << QByteArray("\xC3\xA7"
                                                       "a \xC3\xA9t\xC3\xA9\n");
    QTest::newRow("three-byte characters") << QByteArray("\xE2\x82\xAC\xE4\xB8\xAD\xE6\x96\x87");
    QTest::newRow("four-byte characters") << QByteArray("s = '\xF0\x9F\x90\x8D\xF0\x9F\x90\x8D'");
    QTest::newRow("latin-1 bytes") << QByteArray("caf\xE9\ncr\xE8me\n");
    QTest::newRow("lone continuation bytes") << QByteArray("a\x80\xBF\x80"
                                                           "b");
    // C0 AF is an overlong form, ED A0 80 encodes the surrogate U+D800, and F4 90 80 80 lies just
    // above U+10FFFF.
    QTest::newRow("overlong and surrogate") << QByteArray("\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80"
                                                          "x");
    // E2 calls for two more bytes, but C3 starts a new character; likewise F0 9F is broken off by
    // the E2 of a complete three-byte character.
    QTest::newRow("lead byte, then another lead") << QByteArray("a\xE2\xC3\xA9"
                                                                "b\xF0\x9F\xE2\x82\xAC");
    QTest::newRow("cut short at the end") << QByteArray("ok\xF0\x9F\x90");
    QTest::newRow("a line longer than a part") << QByteArray(40, 'x') + "\n" + QByteArray(25, 'y');
}

void tst_SourceReader::partsJoinToTheWholeText()
{
    QFETCH(QByteArray, bytes);
    const QString path = write_file(bytes);
    QVERIFY(!path.isEmpty());
    qsizetype dropped = 0;
    const QString whole = SourceText::decode(bytes, &dropped);
    // The last size, 1 MiB, exceeds every row and so takes the file in one part.
    for (const qint64 part : {1, 2, 3, 4, 5, 6, 7, 8, 9, 1 << 20}) {
        const Read read = read_in_parts(path, part);
        QCOMPARE(read.text, whole);
        QCOMPARE(read.dropped, dropped);
    }
}

// Any bytes, valid or not, in parts of any sizes give the text of the whole.
void tst_SourceReader::randomBytesInRandomParts()
{
    // The fixed seed gives the same files and part sizes on every run, so a failure can be
    // repeated.
    QRandomGenerator random(20270104);
    // Pieces are appended as C strings, so none may contain a zero byte. Incomplete ones can
    // complete each other: E2 82 followed by BF is the valid U+20BF.
    static const char pieces[][5] = {"a",        "\n",           "\r",   "\r\n", "\xC3\xA9",
                                     "\xE2\x82", "\xF0\x9F\x90", "\xBF", "\xFF", "\xEF\xBB\xBF"};
    for (int round = 0; round < 3000; ++round) {
        QByteArray bytes;
        for (int i = random.bounded(60); i > 0; --i)
            bytes += pieces[random.bounded(int(std::size(pieces)))];
        const QString path = write_file(bytes);
        QVERIFY(!path.isEmpty());
        qsizetype dropped = 0;
        const QString whole = SourceText::decode(bytes, &dropped);
        SourceReader reader(path, qint64(1) << 40);
        QString text;
        while (!reader.at_end())
            text += reader.read(1 + random.bounded(6));
        QCOMPARE(text, whole);
        QCOMPARE(reader.dropped(), dropped);
    }
}

// A sparse file of 2 GiB: its size is there at once, and reading stops at the limit.
void tst_SourceReader::sizeIsKnownBeforeReading()
{
    const QString path = dir->filePath(QStringLiteral("sparse.py"));
    QFile sparse(path);
    QVERIFY(sparse.open(QIODevice::WriteOnly));
    // 2^31 bytes is one more than a signed 32-bit integer holds, so the size has to be kept in 64
    // bits.
    QVERIFY(sparse.resize(qint64(2) << 30));
    sparse.close();

    SourceReader reader(path, 1000);
    QCOMPARE(reader.error(), QString());
    QCOMPARE(reader.size(), qint64(2) << 30);
    QVERIFY(!reader.at_end());
    const Read read = read_in_parts(path, 300, 1000);
    QCOMPARE(read.text, QString(1000, QChar(0)));
}

void tst_SourceReader::readsNoMoreThanTheLimit_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("cut_short");
    QTest::newRow("below the limit") << 99 << false;
    QTest::newRow("at the limit") << 100 << false;
    QTest::newRow("one byte above") << 101 << true;
    QTest::newRow("far above") << 100000 << true;
}

void tst_SourceReader::readsNoMoreThanTheLimit()
{
    QFETCH(int, size);
    QFETCH(bool, cut_short);
    const QString path = write_file(QByteArray(size, 'x'));
    // With parts of 30 bytes the limit falls inside the fourth: 30, 60, 90, then only 10 more.
    SourceReader reader(path, 100);
    QString text;
    while (!reader.at_end())
        text += reader.read(30);
    QCOMPARE(text.size(), qsizetype(std::min(size, 100)));
    QCOMPARE(reader.cut_short(), cut_short);
    QCOMPARE(reader.error(), QString());
}

// Whatever is written to the file while it is read, no more than the limit is read of it.
void tst_SourceReader::fileGrowingWhileReadStopsAtTheLimit()
{
    const QString path = write_file(QByteArray(500, 'a'));
    SourceReader reader(path, 2000);
    QString text = reader.read(400);
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    // Each round appends 100 bytes and reads 100. From 400 read, 16 rounds reach 2000 while the
    // file has grown to 2100, hence cut_short(). The bound of 100 rounds ends the loop if at_end()
    // never comes.
    for (int i = 0; i < 100 && !reader.at_end(); ++i) {
        QCOMPARE(file.write(QByteArray(100, 'b')), qint64(100));
        // Without the flush the bytes could stay in QFile's buffer, unseen by the reader.
        QVERIFY(file.flush());
        text += reader.read(100);
    }
    QVERIFY(reader.at_end());
    QVERIFY(reader.cut_short());
    QCOMPARE(text.size(), qsizetype(2000));
    QCOMPARE(text, QString(500, QLatin1Char('a')) + QString(1500, QLatin1Char('b')));
}

void tst_SourceReader::refusesWhatIsNotARegularFile()
{
    const SourceReader folder(dir->path(), 100);
    QCOMPARE(folder.error(), QStringLiteral("not a regular file"));
    QVERIFY(folder.at_end());
#ifdef Q_OS_UNIX
    const QString fifo = dir->filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const SourceReader reader(fifo, 100); // would block if it waited for a writer
    QCOMPARE(reader.error(), QStringLiteral("not a regular file"));
#endif
    const SourceReader missing(dir->filePath(QStringLiteral("missing.py")), 100);
    // Only the presence of a message is checked, not its wording.
    QVERIFY(!missing.error().isEmpty());
}

QTEST_GUILESS_MAIN(tst_SourceReader)
#include "tst_sourcereader.moc"
