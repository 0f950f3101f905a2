#include "common/sourcetext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

static QByteArray content(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

static ino_t inode(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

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
    void readRefusesWhatIsNotARegularFile_data();
    void readRefusesWhatIsNotARegularFile();
    void writeRefusesWhatIsNotARegularFile();
    void writeFollowsLinks();
    void writeKeepsFolderNamesAndOwner_data();
    void writeKeepsFolderNamesAndOwner();
    void writeOwnReplacesWhatStandsThere_data();
    void writeOwnReplacesWhatStandsThere();
    void writeOwnFailsOnAFolder();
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

void tst_SourceText::readRefusesWhatIsNotARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("fifo") << QStringLiteral("fifo"); // opening one for reading would block
    QTest::newRow("endless device") << QStringLiteral("/dev/zero");
    QTest::newRow("link to a fifo") << QStringLiteral("link to fifo");
    QTest::newRow("folder") << QStringLiteral("folder");
}

void tst_SourceText::readRefusesWhatIsNotARegularFile()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QString path = kind.startsWith(QLatin1Char('/')) ? kind : dir.filePath(kind);
    if (kind == QLatin1String("link to fifo"))
        QVERIFY(QFile::link(fifo, path));
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir(dir.path()).mkdir(kind));

    const SourceText::ReadResult read = SourceText::read(path);
    QVERIFY(!read.ok);
    QCOMPARE(read.error, QStringLiteral("not a regular file"));
}

void tst_SourceText::writeRefusesWhatIsNotARegularFile()
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QCOMPARE(SourceText::write(fifo, QStringLiteral("x\n")), QStringLiteral("not a regular file"));
    struct stat info;
    QCOMPARE(::lstat(QFile::encodeName(fifo).constData(), &info), 0);
    QVERIFY(S_ISFIFO(info.st_mode));
}

// A user's save onto a link writes the file the link points to, as editors do.
void tst_SourceText::writeFollowsLinks()
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target.py"));
    const QString link = dir.filePath(QStringLiteral("link.py"));
    QCOMPARE(SourceText::write(target, QStringLiteral("old\n")), QString());
    QVERIFY(QFile::link(target, link));

    QCOMPARE(SourceText::write(link, QStringLiteral("new\n")), QString());
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(content(target), QByteArray("new\n"));
}

// Save replaces a file's content and nothing else about it: not its folder's rights, not its other
// names, not its owner.
void tst_SourceText::writeKeepsFolderNamesAndOwner_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("writable file in a read-only folder") << QStringLiteral("read-only folder");
    QTest::newRow("second hard link") << QStringLiteral("hard link");
    QTest::newRow("another user's file") << QStringLiteral("other owner");
}

void tst_SourceText::writeKeepsFolderNamesAndOwner()
{
    QFETCH(QString, situation);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("folder"));
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + QStringLiteral("/a.py");
    const QString other_name = dir.filePath(QStringLiteral("b.py"));
    QCOMPARE(SourceText::write(path, QStringLiteral("a much longer old content\n")), QString());
    const ino_t before = inode(path);

    if (situation == QLatin1String("read-only folder")) {
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else if (situation == QLatin1String("hard link")) {
        QCOMPARE(
            ::link(QFile::encodeName(path).constData(), QFile::encodeName(other_name).constData()),
            0);
    } else {
        if (geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    }

    const QString written = SourceText::write(path, QStringLiteral("new\n"));
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(written, QString());
    QCOMPARE(content(path), QByteArray("new\n"));
    QCOMPARE(inode(path), before);
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    if (situation == QLatin1String("hard link")) {
        QCOMPARE(info.st_nlink, nlink_t(2));
        QCOMPARE(content(other_name), QByteArray("new\n"));
    }
    if (situation == QLatin1String("other owner")) {
        QCOMPARE(info.st_uid, uid_t(65534));
        QCOMPARE(info.st_gid, gid_t(65534));
    }
}

// The program's own scratch files are replaced by regular files, whatever stands at their name;
// nothing is written through a link.
void tst_SourceText::writeOwnReplacesWhatStandsThere_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("nothing") << QStringLiteral("nothing");
    QTest::newRow("regular file") << QStringLiteral("file");
    QTest::newRow("link to a file") << QStringLiteral("link");
    QTest::newRow("dangling link") << QStringLiteral("dangling link");
    QTest::newRow("fifo") << QStringLiteral("fifo");
}

void tst_SourceText::writeOwnReplacesWhatStandsThere()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("temp_run.py"));
    const QString victim = dir.filePath(QStringLiteral("victim.py"));
    const QByteArray name = QFile::encodeName(path);
    if (kind == QLatin1String("file"))
        QCOMPARE(SourceText::write(path, QStringLiteral("old\n")), QString());
    if (kind == QLatin1String("link")) {
        QCOMPARE(SourceText::write(victim, QStringLiteral("precious\n")), QString());
        QVERIFY(QFile::link(victim, path));
    }
    if (kind == QLatin1String("dangling link"))
        QVERIFY(QFile::link(victim, path));
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);

    QCOMPARE(SourceText::write_own(path, QStringLiteral("print(1)\n")), QString());
    struct stat info;
    QCOMPARE(::lstat(name.constData(), &info), 0);
    QVERIFY(S_ISREG(info.st_mode));
    QCOMPARE(content(path), QByteArray("print(1)\n"));
    if (kind == QLatin1String("link"))
        QCOMPARE(content(victim), QByteArray("precious\n"));
    else
        QVERIFY(!QFileInfo::exists(victim));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             kind == QLatin1String("link")
                 ? (QStringList{QStringLiteral("temp_run.py"), QStringLiteral("victim.py")})
                 : QStringList{QStringLiteral("temp_run.py")});
}

void tst_SourceText::writeOwnFailsOnAFolder()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("temp_run.py")));
    QVERIFY(!SourceText::write_own(dir.filePath(QStringLiteral("temp_run.py")), QStringLiteral("x"))
                 .isEmpty());
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("temp_run.py"))).isDir());
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("temp_run.py")}); // no scratch file left behind
}

QTEST_GUILESS_MAIN(tst_SourceText)
#include "tst_sourcetext.moc"
