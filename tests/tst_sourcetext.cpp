/*
 * Checks how program texts are decoded, encoded, read and saved. Decoding and encoding are tested
 * on strings alone; the other tests work on files in temporary folders and mostly look at the
 * result by other means than SourceText, such as raw reads and system calls. A save must bring in
 * the new content and leave the rest as it was: owner, mode, attributes, other names, links and
 * the folder's listing. For saves that break off part way, failing_write takes the place of the
 * system's positional write during one call, with its state in the global `disk`.
 */
#include "common/sourcetext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

// Reads the bytes as they are, without decoding or changing line ends. A file that cannot be
// opened gives a marker, so that it is not mistaken for an empty one.
static QByteArray content(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

#ifdef Q_OS_UNIX
// The same number before and after a save means the file was rewritten in place; a new file put at
// its name has another. Links are followed, and 0 stands for a file that cannot be looked up.
static ino_t inode(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Everything about a file but its content, as a save must leave it: mode, owner, group, number of
// names and each extended attribute (a POSIX access control list is one of them).
static QStringList everything_but_content(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::stat(name.constData(), &info) != 0)
        return {QStringLiteral("missing")};
    // One string for each fact, so a failed comparison of two lists points at what changed. The
    // mode is in octal and includes the set-ID bits.
    QStringList facts{QStringLiteral("mode %1").arg(info.st_mode, 0, 8),
                      QStringLiteral("owner %1:%2").arg(info.st_uid).arg(info.st_gid),
                      QStringLiteral("names %1").arg(info.st_nlink)};
    // 64 KiB is the most that Linux returns for a list of names or for one value.
    QByteArray list(65536, '\0');
    const ssize_t length = ::listxattr(name.constData(), list.data(), list.size());
    // The names come each ended by a zero byte: "user.a\0user.b\0" splits into two names and an
    // empty rest, which is removed below. An error, -1, counts as an empty list.
    QList<QByteArray> keys = list.left(std::max<ssize_t>(length, 0)).split('\0');
    keys.removeAll(QByteArray());
    // The system promises no order, and two snapshots have to compare equal.
    std::sort(keys.begin(), keys.end());
    for (const QByteArray &key : keys) {
        QByteArray value(65536, '\0');
        const ssize_t size =
            ::getxattr(name.constData(), key.constData(), value.data(), value.size());
        // Values are binary, so they are shown in hexadecimal.
        facts.append(
            QString::fromLatin1(key + '=' + value.left(std::max<ssize_t>(size, 0)).toHex()));
    }
    return facts;
}

// A POSIX access control list as the system stores it in "system.posix_acl_access": the owner's,
// the group's and others' entries of `mode`, and read and write for `user` (which makes the
// group's mode bits the list's mask).
static QByteArray access_list(mode_t mode, uint32_t user)
{
    QByteArray list;
    // Writes the lowest byte first, whatever the machine's own order: 2 becomes 02 00 00 00.
    const auto append32 = [&list](uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            list.append(char((value >> shift) & 0xFF));
    };
    // An entry is 8 bytes: two for the tag, two for the permissions and four for the id. With the
    // 4 bytes of the version in front, the five entries make a list of 44 bytes.
    const auto entry = [&](uint16_t tag, uint16_t permissions, uint32_t id) {
        list.append(char(tag & 0xFF)).append(char(tag >> 8));
        list.append(char(permissions & 0xFF)).append(char(permissions >> 8));
        append32(id);
    };
    // The id of entries that name nobody; only the entry for `user` has a real one.
    const uint32_t none = 0xFFFFFFFF;
    append32(2);                        // the format's version
    // Mode 0644 gives 6 here, 4 for the group and 4 for others. The entries must stay in this
    // order, as the system refuses a list whose tags are out of order.
    entry(0x01, (mode >> 6) & 7, none); // owner
    entry(0x02, 6, user);               // the user it grants read and write
    entry(0x04, (mode >> 3) & 7, none); // group
    // The mask limits what the named user and the group get; 6 lets the user's read and write
    // through. A file of mode 0644 then shows 0664.
    entry(0x10, 6, none);               // mask
    entry(0x20, mode & 7, none);        // others
    return list;
}
#endif

// Qt Test pairs a test with the slot of the same name ending in _data and runs it once for each
// row, so the two must be renamed together.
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
#ifdef Q_OS_WIN
    void writeHonoursWindowsProtection_data();
    void writeHonoursWindowsProtection();
#endif
    void writeOwnReplacesWhatStandsThere_data();
    void writeOwnReplacesWhatStandsThere();
    void writeOwnFailsOnAFolder();
    void writeKeepsWhatTheFileHas_data();
    void writeKeepsWhatTheFileHas();
    void writeFailingPartWay_data();
    void writeFailingPartWay();
    void writeRefusesALoopOfLinks();
    void namesThatAreNotUtf8_data();
    void namesThatAreNotUtf8();
};

void tst_SourceText::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("dropped"); // bytes left out

    QTest::newRow("ascii") << QByteArray("print(1)\n") << QStringLiteral("print(1)\n") << 0;
    // The mark stays in the text as U+FEFF, so a file that had one gets it back when it is saved.
    QTest::newRow("byte-order mark kept")
        << QByteArray("\xEF\xBB\xBFx = 1") << QString(QChar(0xFEFF)) + QStringLiteral("x = 1") << 0;
    // 0xE9 opens a three-byte sequence that never comes. Only that byte is dropped: in the next
    // row the space after it stays.
    QTest::newRow("latin-1 cafe") << QByteArray("caf\xE9") << QStringLiteral("caf") << 1;
    QTest::newRow("latin-1 in the middle")
        << QByteArray("caf\xE9 noir") << QStringLiteral("caf noir") << 1;
    // These three bytes are the valid encoding of U+FFFD, so a decoder may not find bad bytes by
    // looking for that character in its result. The literal is split because "\xBDb" would read
    // the b as another hexadecimal digit.
    QTest::newRow("real replacement character kept") << QByteArray("a\xEF\xBF\xBD"
                                                                   "b")
                                                     << QStringLiteral("a\uFFFDb") << 0;
    QTest::newRow("lone continuation bytes") << QByteArray("a\x80\xBF"
                                                           "b")
                                             << QStringLiteral("ab") << 2;
    // A two-byte spelling of "/", which fits in one byte. UTF-8 forbids such forms, so both bytes
    // go and no slash appears.
    QTest::newRow("overlong slash") << QByteArray("a\xC0\xAF"
                                                  "b")
                                    << QStringLiteral("ab") << 2;
    // The three bytes would be U+D800, half of a surrogate pair, which UTF-8 may not encode.
    QTest::newRow("encoded surrogate") << QByteArray("a\xED\xA0\x80"
                                                     "b")
                                       << QStringLiteral("ab") << 3;
    // Would be U+110000, one past the last code point.
    QTest::newRow("above U+10FFFF") << QByteArray("a\xF4\x90\x80\x80"
                                                  "b")
                                    << QStringLiteral("ab") << 4;
    // The first two bytes of a three-byte character; both count as left out.
    QTest::newRow("truncated at the end") << QByteArray("ok\xE2\x82") << QStringLiteral("ok") << 2;
    QTest::newRow("bad byte then valid multibyte")
        << QByteArray("\xFF\xC3\xA9t\xC3\xA9") << QStringLiteral("\u00E9t\u00E9") << 1;
    QTest::newRow("four-byte character")
        << QByteArray("\xF0\x9F\x90\x8D") << QStringLiteral("\U0001F40D") << 0;
    // Changed line ends are not losses: the count stays 0 although the text is shorter than the
    // bytes.
    QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << QStringLiteral("a\nb\n") << 0;
    QTest::newRow("lone CR") << QByteArray("a\rb\r") << QStringLiteral("a\nb\n") << 0;
    // A lone CR followed by a CR LF: two line ends, not one and not three.
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QStringLiteral("a\n\nb") << 0;
    QTest::newRow("empty") << QByteArray() << QString() << 0;
}

void tst_SourceText::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(int, dropped);
    QCOMPARE(SourceText::decode(bytes), text);
    // Starts at a value no row expects, so that a count left unset is noticed even where it should
    // be 0.
    qsizetype counted = -1;
    QCOMPARE(SourceText::decode(bytes, &counted), text);
    QCOMPARE(counted, qsizetype(dropped));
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
    // The fixed seed gives the same sequence in every run, so a failure can be repeated.
    QRandomGenerator random(20261216);
    for (int round = 0; round < 2000; ++round) {
        QString valid;
        const int length = random.bounded(40);
        for (int i = 0; i < length; ++i) {
            // The four cases match the lengths of UTF-8: below 0x80 one byte, up to 0x7FF two,
            // 0x800 to 0xD7FF three, and 0x10000 to 0x10FFFF four.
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
            // decode turns a CR into a line feed, so a text with one would not come back
            // unchanged.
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
        // Decoded text is valid and has plain line feeds, so a second pass has nothing left to
        // drop or change.
        QCOMPARE(SourceText::decode(decoded.toUtf8()), decoded);
    }
}

void tst_SourceText::roundTripThroughFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The name is outside ASCII as well, so the path's encoding is tested along with the content.
    const QString path = dir.filePath(QStringLiteral("r\u00E9sum\u00E9.py"));
    const QString text = QString(QChar(0xFEFF)) +
                         QStringLiteral("s = \"\u00E7a \u4E2D\u6587 \U0001F40D\"\nprint(s)\n");
    QCOMPARE(SourceText::write(path, text), QString());

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file holds exactly what encode returns. read then undoes it: the same text with its mark
    // and, on Windows too, with line feeds alone.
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
    // The wording is the system's and varies, so only its presence is checked.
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
    // In the first row old.py is a part of the path asked for, and must not be removed to make way
    // for a folder.
    QCOMPARE(SourceText::read(old).text, QStringLiteral("keep me\n"));
    // Nor may the folder be replaced by a file of its name.
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("folder"))).isDir());
}

void tst_SourceText::readRefusesWhatIsNotARegularFile_data()
{
    QTest::addColumn<QString>("kind");
#ifdef Q_OS_UNIX
    QTest::newRow("fifo") << QStringLiteral("fifo"); // opening one for reading would block
    // Reading this to its end would never finish, so the kind of file has to be judged first.
    QTest::newRow("endless device") << QStringLiteral("/dev/zero");
    // What counts is what the link leads to, not the link itself.
    QTest::newRow("link to a fifo") << QStringLiteral("link to fifo");
#endif
    QTest::newRow("folder") << QStringLiteral("folder");
}

void tst_SourceText::readRefusesWhatIsNotARegularFile()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
#ifdef Q_OS_UNIX
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
#else
    const QString fifo;
#endif
    // `kind` doubles as the file's name. One that starts with a slash is used as it is; the others
    // lie in the temporary folder, so "fifo" is the one made above.
    QString path = kind.startsWith(QLatin1Char('/')) ? kind : dir.filePath(kind);
    if (kind == QLatin1String("link to fifo"))
        QVERIFY(QFile::link(fifo, path));
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir(dir.path()).mkdir(kind));

    const SourceText::ReadResult read = SourceText::read(path);
    QVERIFY(!read.ok);
    // The same words for every kind, and the same that write gives in the next test.
    QCOMPARE(read.error, QStringLiteral("not a regular file"));
}

void tst_SourceText::writeRefusesWhatIsNotARegularFile()
{
    QTemporaryDir dir;
#ifdef Q_OS_WIN
    // No FIFOs here; a folder is what there is to refuse.
    const QString folder = dir.filePath(QStringLiteral("folder.py"));
    QVERIFY(QDir().mkdir(folder));
    QCOMPARE(SourceText::write(folder, QStringLiteral("x\n")),
             QStringLiteral("not a regular file"));
    QVERIFY(QFileInfo(folder).isDir());
#else
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opening a FIFO for writing waits for a reader, and there is none: a save that tried would
    // hang here.
    QCOMPARE(SourceText::write(fifo, QStringLiteral("x\n")), QStringLiteral("not a regular file"));
    struct stat info;
    // lstat looks at the name itself, so a regular file put in the FIFO's place would show.
    QCOMPARE(::lstat(QFile::encodeName(fifo).constData(), &info), 0);
    QVERIFY(S_ISFIFO(info.st_mode));
#endif
}

// A user's save onto a link writes the file the link points to, as editors do.
void tst_SourceText::writeFollowsLinks()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut on Windows, not a symbolic link");
#endif
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target.py"));
    const QString link = dir.filePath(QStringLiteral("link.py"));
    QCOMPARE(SourceText::write(target, QStringLiteral("old\n")), QString());
    QVERIFY(QFile::link(target, link));

    QCOMPARE(SourceText::write(link, QStringLiteral("new\n")), QString());
    // A save that renamed a new file onto the link would bring the new text too, but leave no
    // link.
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(content(target), QByteArray("new\n"));
}

// Save replaces a file's content and nothing else about it: not its folder's rights, not its other
// names, not its owner.
void tst_SourceText::writeKeepsFolderNamesAndOwner_data()
{
    QTest::addColumn<QString>("situation");
    // Each row rules out replacing the file by a new one: the folder takes no new name, a second
    // name would keep the old content, or the new file would belong to whoever saves.
    QTest::newRow("writable file in a read-only folder") << QStringLiteral("read-only folder");
    QTest::newRow("second hard link") << QStringLiteral("hard link");
    QTest::newRow("another user's file") << QStringLiteral("other owner");
}

void tst_SourceText::writeKeepsFolderNamesAndOwner()
{
#ifndef Q_OS_UNIX
    QSKIP("folder modes, hard links and owners of a Unix file system (Windows: "
          "writeHonoursWindowsProtection)");
#else
    QFETCH(QString, situation);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("folder"));
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + QStringLiteral("/a.py");
    const QString other_name = dir.filePath(QStringLiteral("b.py"));
    // Longer than the new text, so that a rewrite in place that forgot to cut the file would leave
    // a tail.
    QCOMPARE(SourceText::write(path, QStringLiteral("a much longer old content\n")), QString());
    const ino_t before = inode(path);

    if (situation == QLatin1String("read-only folder")) {
        // Read and search rights without write: the file can be reached, but no scratch file can
        // be made beside it.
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
    // Put back before any check, since a failed check returns at once and the temporary folder
    // could then not be emptied. The save's result is kept in `written` until after this.
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(written, QString());
    QCOMPARE(content(path), QByteArray("new\n"));
    // The same inode in all three situations: the file was rewritten, not replaced.
    QCOMPARE(inode(path), before);
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    if (situation == QLatin1String("hard link")) {
        QCOMPARE(info.st_nlink, nlink_t(2));
        // Both names must lead to the one file, with its new content.
        QCOMPARE(content(other_name), QByteArray("new\n"));
    }
    if (situation == QLatin1String("other owner")) {
        QCOMPARE(info.st_uid, uid_t(65534));
        QCOMPARE(info.st_gid, gid_t(65534));
    }
#endif
}

#ifdef Q_OS_WIN
// What protects a file on Windows decides a save there: a read-only file and a file another
// program holds open without sharing are refused with the system's reason and keep their old
// content (and the read-only attribute); a writable file in a folder that takes no new file is
// written in place.
void tst_SourceText::writeHonoursWindowsProtection_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("saved");
    QTest::newRow("read-only attribute") << QStringLiteral("read-only") << false;
    QTest::newRow("held open by another program") << QStringLiteral("locked") << false;
    QTest::newRow("writable file in a folder without write access")
        << QStringLiteral("folder") << true;
}

void tst_SourceText::writeHonoursWindowsProtection()
{
    QFETCH(QString, situation);
    QFETCH(bool, saved);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("folder"));
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + QStringLiteral("/a.py");
    QCOMPARE(SourceText::write(path, QStringLiteral("old\n")), QString());
    const QFileDevice::Permissions writable = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ReadUser | QFileDevice::WriteUser;
    HANDLE held = INVALID_HANDLE_VALUE;
    // Runs on every way out, a failed check or a skip included. It is declared after `dir`, so the
    // handle is closed and the rights are back before the folder is removed.
    const auto undo = qScopeGuard([&] {
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
        QFile::setPermissions(path, writable);
        QFile::setPermissions(folder, writable | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    });
    if (situation == QLatin1String("read-only")) {
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadUser));
        // Confirms that the change of permissions really set the attribute this row is about.
        QVERIFY(GetFileAttributesW(
                    reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16())) &
                FILE_ATTRIBUTE_READONLY);
    } else if (situation == QLatin1String("locked")) {
        // Open for reading, sharing nothing: as an editor or a virus scanner holding the file.
        held =
            CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                        GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // The share mode 0 makes further attempts to open the file fail until the handle is
        // closed.
        QVERIFY(held != INVALID_HANDLE_VALUE);
    } else {
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                                                  QFileDevice::ReadUser | QFileDevice::ExeUser));
        // Tries whether the folder really refuses new files. Where it does not, the row would show
        // nothing and is skipped.
        QFile probe(folder + QStringLiteral("/probe"));
        if (probe.open(QIODevice::WriteOnly)) {
            probe.close();
            probe.remove();
            QSKIP("this user may create files in a folder without write access (an "
                  "administrator, or Wine on a Unix folder)");
        }
    }

    const QString reason = SourceText::write(path, QStringLiteral("new\n"));
    // Closed before the content is read, which the handle would prevent as well. Resetting it
    // keeps the guard from closing it twice.
    if (held != INVALID_HANDLE_VALUE) {
        CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
    }
    if (saved) {
        QCOMPARE(reason, QString());
        QCOMPARE(content(path), QByteArray("new\r\n"));
    } else {
        QVERIFY(!reason.isEmpty());
        QCOMPARE(content(path), QByteArray("old\r\n"));
    }
    if (situation == QLatin1String("read-only"))
        QVERIFY(!QFileInfo(path).isWritable());
    // Neither a save nor a refusal may leave a scratch file in the folder.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("a.py")});
}
#endif

// The program's own scratch files are replaced by regular files, whatever stands at their name;
// nothing is written through a link.
void tst_SourceText::writeOwnReplacesWhatStandsThere_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("nothing") << QStringLiteral("nothing");
    QTest::newRow("regular file") << QStringLiteral("file");
#ifdef Q_OS_UNIX
    QTest::newRow("link to a file") << QStringLiteral("link");
    QTest::newRow("dangling link") << QStringLiteral("dangling link");
    QTest::newRow("fifo") << QStringLiteral("fifo");
#endif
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
    // The target is never made. Writing through the link would create it, which the check for
    // `victim` below would find.
    if (kind == QLatin1String("dangling link"))
        QVERIFY(QFile::link(victim, path));
#ifdef Q_OS_UNIX
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
#endif

    QCOMPARE(SourceText::write_own(path, QStringLiteral("print(1)\n")), QString());
#ifdef Q_OS_UNIX
    // stat would follow a link and find a regular file behind it; lstat tells whether the link
    // itself has been replaced.
    struct stat info;
    QCOMPARE(::lstat(name.constData(), &info), 0);
    QVERIFY(S_ISREG(info.st_mode));
#else
    Q_UNUSED(name);
    QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
#endif
    QCOMPARE(content(path), SourceText::encode(QStringLiteral("print(1)\n")));
    // With a link to a file, that file keeps its text. In every other row nothing may exist under
    // its name.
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
    // A folder is not replaced like the other kinds: the call must give a reason and leave the
    // folder standing.
    QVERIFY(!SourceText::write_own(dir.filePath(QStringLiteral("temp_run.py")), QStringLiteral("x"))
                 .isEmpty());
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("temp_run.py"))).isDir());
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("temp_run.py")}); // no scratch file left behind
}

// Save replaces the content and keeps everything else about the file, whether it replaces the file
// by a new one or rewrites it in place.
void tst_SourceText::writeKeepsWhatTheFileHas_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("second_name"); // a second hard link makes the save rewrite in place
    // Each situation is run for both ways of saving, since a new file has to be given these
    // properties and a rewritten one must not lose them.
    for (const bool linked : {false, true}) {
        const char *how = linked ? "in place" : "replaced";
        QTest::addRow("access control list, %s", how) << QStringLiteral("acl") << linked;
        QTest::addRow("user attribute, %s", how) << QStringLiteral("user attribute") << linked;
        // A system may clear the set-ID bits when an unprivileged process writes a file or changes
        // its owner, so they can be lost on either way.
        QTest::addRow("set-user-ID bit, %s", how) << QStringLiteral("4755") << linked;
        QTest::addRow("set-group-ID bit, %s", how) << QStringLiteral("2755") << linked;
        QTest::addRow("read-only, saved by root, %s", how) << QStringLiteral("444") << linked;
        // A file made in such a folder takes the folder's group, so a replacement would get the
        // wrong one unless it is set.
        QTest::addRow("group in a set-group-ID folder, %s", how)
            << QStringLiteral("setgid folder") << linked;
    }
}

void tst_SourceText::writeKeepsWhatTheFileHas()
{
#ifndef Q_OS_UNIX
    QSKIP("modes, owners, extended attributes and hard links of a Unix file system");
#else
    QFETCH(QString, situation);
    QFETCH(bool, second_name);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("folder"));
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + QStringLiteral("/a.py");
    const QByteArray name = QFile::encodeName(path);
    QCOMPARE(SourceText::write(path, QStringLiteral("old\n")), QString());
    // A known starting point, whatever the process's umask.
    QCOMPARE(::chmod(name.constData(), 0644), 0);

    if (situation == QLatin1String("acl")) {
        const QByteArray list = access_list(0644, 65534);
        if (::setxattr(name.constData(), "system.posix_acl_access", list.constData(), list.size(),
                       0) != 0)
            QSKIP(qPrintable(QStringLiteral("no access control list here: %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno)))));
    } else if (situation == QLatin1String("user attribute")) {
        // 4 is the length of "kept" without its closing zero, which is not part of the value.
        if (::setxattr(name.constData(), "user.origin", "kept", 4, 0) != 0)
            QSKIP(qPrintable(QStringLiteral("no user attributes on this file system: %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno)))));
    } else if (situation == QLatin1String("setgid folder")) {
        if (geteuid() != 0)
            QSKIP("giving the folder another group needs root");
        const QByteArray folder_name = QFile::encodeName(folder);
        // An id of -1 leaves that owner as it is; only the group changes.
        QCOMPARE(::chown(folder_name.constData(), uid_t(-1), 65534), 0);
        QCOMPARE(::chmod(folder_name.constData(), 02775), 0);
        // Gives the file a group set apart from the folder's, so that an inherited group would
        // show in the comparison.
        QCOMPARE(::chown(name.constData(), uid_t(-1), getegid()), 0);
    } else {
        if (situation == QLatin1String("444") && geteuid() != 0)
            QSKIP("only root may save over a read-only file");
        // Here the situation is the mode itself, read as octal: "4755" becomes 04755.
        QCOMPARE(::chmod(name.constData(), mode_t(situation.toUInt(nullptr, 8))), 0);
    }
    // The second name lies outside `folder`, so the listing at the end is a.py alone in both
    // cases.
    if (second_name)
        QCOMPARE(::link(name.constData(),
                        QFile::encodeName(dir.filePath(QStringLiteral("b.py"))).constData()),
                 0);
    // Taken after the link is made, so the number of names is part of what must stay.
    const QStringList before = everything_but_content(path);

    QCOMPARE(SourceText::write(path, QStringLiteral("new\n")), QString());
    QCOMPARE(content(path), QByteArray("new\n"));
    QCOMPARE(everything_but_content(path), before);
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("a.py")});
#endif
}

// A disk that fails part way through a save, in the ways it can fail, stands in for the system's
// positional write. Only writes to the file being saved fail unless `everywhere` is set.
namespace {
struct FailingDisk
{
    // AfterSomeBytes allows `limit` bytes in total and then refuses for good. PastAnOffset refuses
    // by position, so the start of a file can be written again and again. Once refuses a single
    // time, when `limit` bytes are used up, and then lets everything through.
    enum Way { AfterSomeBytes, PastAnOffset, Once };
#ifdef Q_OS_UNIX
    Way way = AfterSomeBytes;
    bool everywhere = false;
    // The inode of the file being saved; the order of `way`, `everywhere` and this field matters,
    // as the test fills them by position.
    ino_t file = 0;
    qint64 limit = 100000;
    // Counts just the writes subject to failure; with `everywhere` set, all files share the one
    // allowance.
    qint64 written = 0;
    // Set at the first refusal. It ends the failing for Once and proves to the test that a failure
    // took place.
    bool failed = false;
#endif
};
#ifdef Q_OS_UNIX
// Global because failing_write has no parameter through which it could be handed its state.
FailingDisk disk;
#endif
} // namespace

#ifdef Q_OS_UNIX
// Fails as a disk does, first with a short write and then with an error. With 300,000 bytes to
// write at offset 0 and a limit of 100,000, the first call writes 100,000 and returns that; a call
// for the rest finds nothing allowed and returns -1. The caller therefore has to go on after a
// short count to meet the error.
static qint64 failing_write(int fd, const char *data, qint64 size, qint64 offset)
{
    struct stat info;
    // Writes to other files, such as a copy of the new text, have another inode and go straight to
    // the system.
    if (!disk.everywhere && (::fstat(fd, &info) != 0 || info.st_ino != disk.file))
        return ::pwrite(fd, data, size_t(size), offset);
    qint64 allowed = size;
    switch (disk.way) {
    case FailingDisk::AfterSomeBytes:
        allowed = std::min(size, disk.limit - disk.written);
        break;
    case FailingDisk::PastAnOffset:
        // A block of 65,536 bytes at offset 65,536 is cut to 34,464. Beyond the limit the result
        // is negative, which the test for `<= 0` covers.
        allowed = std::min(size, disk.limit - offset);
        break;
    case FailingDisk::Once:
        allowed = disk.failed ? size : std::min(size, disk.limit - disk.written);
        break;
    }
    if (allowed <= 0) {
        disk.failed = true;
        // Follows pwrite, which returns -1 and leaves the cause in errno; the test looks for this
        // error's text in the reason.
        errno = EIO;
        return -1;
    }
    const ssize_t count = ::pwrite(fd, data, size_t(allowed), offset);
    // Counts what was really written, which may be less than was allowed.
    if (count > 0)
        disk.written += count;
    return count;
}

#endif

void tst_SourceText::writeFailingPartWay_data()
{
    QTest::addColumn<bool>("second_name"); // rewritten in place, or replaced by a new file
    QTest::addColumn<int>("way");
    QTest::addColumn<bool>("everywhere");
    QTest::addColumn<QString>("outcome"); // "old content", "copy beside" or "no copy"

    // The allowance is spent when the failure comes, so the old content cannot be put back. A copy
    // is another file and can still be written.
    QTest::newRow("in place, every write to it after 100,000 bytes")
        << true << int(FailingDisk::AfterSomeBytes) << false << QStringLiteral("copy beside");
    // What lies past the limit was never overwritten, so it is enough to put back the first
    // 100,000 bytes, and writes there succeed.
    QTest::newRow("in place, every write past its byte 100,000")
        << true << int(FailingDisk::PastAnOffset) << false << QStringLiteral("old content");
    // Everything after the one refusal works, so the old content can be restored in full.
    QTest::newRow("in place, one write after 100,000 bytes")
        << true << int(FailingDisk::Once) << false << QStringLiteral("old content");
    // The spent allowance holds for all files: neither restoring nor a copy is possible.
    QTest::newRow("in place, every write anywhere after 100,000 bytes")
        << true << int(FailingDisk::AfterSomeBytes) << true << QStringLiteral("no copy");
    // The new text goes to another file, so `everywhere` is needed to make it fail at all. The old
    // file is not touched.
    QTest::newRow("replaced, every write anywhere after 100,000 bytes")
        << false << int(FailingDisk::AfterSomeBytes) << true << QStringLiteral("old content");
}

void tst_SourceText::writeFailingPartWay()
{
#ifndef Q_OS_UNIX
    QSKIP("the positional write a failing disk stands in for is the Unix save's");
#else
    QFETCH(bool, second_name);
    QFETCH(int, way);
    QFETCH(bool, everywhere);
    QFETCH(QString, outcome);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.py"));
    // A line is 100 bytes: 11 before the filling, 88 of it and the line feed. 2,000 lines make
    // 200,000 bytes, and the 3,000 of the new text 300,000, so both reach past the limit.
    const QString old_text = QStringLiteral("old = 1  # %1\n").arg(QString(88, QLatin1Char('o')));
    const QString new_text = QStringLiteral("new = 2  # %1\n").arg(QString(88, QLatin1Char('n')));
    QCOMPARE(SourceText::write(path, old_text.repeated(2000)), QString());
    const QByteArray old_bytes = content(path);
    QCOMPARE(old_bytes.size(), 200000);
    const QByteArray new_bytes = SourceText::encode(new_text.repeated(3000));
    QStringList names{QStringLiteral("a.py")};
    if (second_name) {
        QCOMPARE(::link(QFile::encodeName(path).constData(),
                        QFile::encodeName(dir.filePath(QStringLiteral("b.py"))).constData()),
                 0);
        names.append(QStringLiteral("b.py"));
    }

    // A fresh value for each row: `limit`, `written` and `failed` go back to their defaults.
    disk = FailingDisk{FailingDisk::Way(way), everywhere, inode(path)};
    // The replacement stays set until it is taken back, so it surrounds the one save and no check
    // stands between: a failed check would return and leave later saves failing.
    SourceText::set_positional_write(failing_write);
    const QString reason = SourceText::write(path, new_text.repeated(3000));
    SourceText::set_positional_write(nullptr);

    // Without a refusal the row would have tested an ordinary save.
    QVERIFY(disk.failed);
    QVERIFY2(reason.startsWith(QString::fromLocal8Bit(std::strerror(EIO))), qPrintable(reason));
    QStringList left =
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (outcome == QLatin1String("old content")) {
        QCOMPARE(content(path), old_bytes);
        // The reason may speak of damage only when the old content is really gone.
        QVERIFY2(!reason.contains(QLatin1String("damaged")), qPrintable(reason));
        QCOMPARE(left, names);
        return;
    }
    QVERIFY2(reason.contains(QLatin1String("the file is damaged")), qPrintable(reason));
    // The other side of it: where damage is reported, the file must differ from what it was.
    QVERIFY(content(path) != old_bytes);
    if (outcome == QLatin1String("no copy")) {
        QVERIFY2(reason.contains(QLatin1String("no copy of the new text could be written")),
                 qPrintable(reason));
        // The failed attempt at a copy must not leave an incomplete file behind.
        QCOMPARE(left, names);
        return;
    }
    // Takes the copy's path as the last word of the reason, which holds as long as the path has no
    // space in it.
    const QString copy = reason.mid(reason.lastIndexOf(QLatin1Char(' ')) + 1);
    QVERIFY2(reason.endsWith(QLatin1String("the new text is complete in ") + copy),
             qPrintable(reason));
    QCOMPARE(QFileInfo(copy).absolutePath(), QFileInfo(path).absolutePath());
    QCOMPARE(content(copy), new_bytes);
    // With the copy taken off the list, only the file's own names may remain.
    left.removeOne(QFileInfo(copy).fileName());
    QCOMPARE(left, names);
#endif
}

// Save follows links, but a loop of them leads to no file: nothing is written and the reason says
// so.
void tst_SourceText::writeRefusesALoopOfLinks()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut on Windows, not a symbolic link");
#endif
    QTemporaryDir dir;
    const QString one = dir.filePath(QStringLiteral("l1.py"));
    const QString two = dir.filePath(QStringLiteral("l2.py"));
    // The target is relative and thus resolved in the link's own folder. It does not exist yet,
    // which a symbolic link allows.
    QVERIFY(QFile::link(QStringLiteral("l2.py"), one));
    QVERIFY(QFile::link(QStringLiteral("l1.py"), two));

    QCOMPARE(SourceText::write(one, QStringLiteral("print(1)\n")),
             QStringLiteral("its symbolic links lead round in a loop"));
    // Both links still point at each other, so neither was replaced by a file. symLinkTarget gives
    // an absolute path although the link holds a bare name.
    QCOMPARE(QFileInfo(one).symLinkTarget(), two);
    QCOMPARE(QFileInfo(two).symLinkTarget(), one);
    // QDir::System is needed because Qt lists links that lead nowhere only with it.
    QCOMPARE(QDir(dir.path())
                 .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("l1.py"), QStringLiteral("l2.py")}));
}

// A name that is not valid UTF-8 reaches the program with U+FFFD for the bytes it cannot decode;
// reading and saving that path use the file's real name, and never create another file.
void tst_SourceText::namesThatAreNotUtf8_data()
{
    QTest::addColumn<QByteArrayList>("files"); // real names, made with "old" in each
    QTest::addColumn<QByteArray>("asked");     // the real name the path is decoded from
    QTest::addColumn<bool>("found");

    QTest::newRow("latin-1 name") << QByteArrayList{"bad\xff.py"} << QByteArray("bad\xff.py")
                                  << true;
    // The undecodable byte is in the folder's name, so every part of a path has to be matched, not
    // just the last.
    QTest::newRow("latin-1 folder")
        << QByteArrayList{"dir\xe9/a.py"} << QByteArray("dir\xe9/a.py") << true;
    // Both names read the same once decoded, but one of them is exactly the path asked for, and
    // that one is taken.
    QTest::newRow("a real U+FFFD beside it") << QByteArrayList{"bad\xff.py", "bad\xef\xbf\xbd.py"}
                                             << QByteArray("bad\xef\xbf\xbd.py") << true;
    // Neither is an exact match and both decode to the same path, so nothing tells which is meant
    // and both must be left alone.
    QTest::newRow("two names that read the same")
        << QByteArrayList{"bad\xff.py", "bad\xfe.py"} << QByteArray("bad\xff.py") << false;
}

void tst_SourceText::namesThatAreNotUtf8()
{
#ifndef Q_OS_UNIX
    QSKIP("Windows names files in UTF-16: no name is bytes that cannot be decoded");
#else
    QFETCH(QByteArrayList, files);
    QFETCH(QByteArray, asked);
    QFETCH(bool, found);
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path()) + '/';
    // The toolkit does not see these names, so it cannot remove them with the folder.
    const auto remove_them = qScopeGuard([&root] {
        // The guard is declared after `dir` and so runs before the temporary folder's own removal.
        // The error code keeps remove_all from throwing.
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(root.toStdString()), ignored);
    });
    const auto raw_content = [&root](const QByteArray &name) {
        QFile file;
        // Opened by its bytes, since a QString path could not carry the name. AutoCloseHandle
        // hands the descriptor to `file`, which closes it.
        const int fd = ::open((root + name).constData(), O_RDONLY);
        if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
            return QByteArray("<unreadable>");
        return file.readAll();
    };
    // Lists the raw names of a folder below the root, or of the root itself for an empty name. A
    // folder that cannot be opened gives an empty list.
    const auto listing = [&root](const QByteArray &folder) {
        QByteArrayList names;
        DIR *entries = ::opendir((root + folder).constData());
        while (const dirent *entry = entries ? ::readdir(entries) : nullptr) {
            if (qstrcmp(entry->d_name, ".") != 0 && qstrcmp(entry->d_name, "..") != 0)
                names.append(entry->d_name);
        }
        if (entries)
            ::closedir(entries);
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const QByteArray &name : files) {
        // Makes one level of folder and expects it to be new, so a row may have only one file in a
        // given folder.
        if (name.contains('/'))
            QCOMPARE(::mkdir((root + name.left(name.lastIndexOf('/'))).constData(), 0700), 0);
        // O_EXCL makes this fail if the name exists already, so the names of a row are sure to be
        // separate files.
        const int fd = ::open((root + name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "old\n", 4), ssize_t(4));
        ::close(fd);
    }
    const QByteArray folder = asked.contains('/') ? asked.left(asked.lastIndexOf('/')) : "";
    const QByteArrayList before = listing(folder);
    const QString path = QFile::decodeName(root + asked);
    // Makes sure that the path really carries the replacement character, without which a row would
    // test nothing special.
    QVERIFY(path.contains(QChar(QChar::ReplacementCharacter)));

    const SourceText::ReadResult read = SourceText::read(path);
    const QString written = SourceText::write(path, QStringLiteral("new\n"));
    // Catches a file newly created under the decoded name, which would hold the replacement
    // character's own bytes.
    QCOMPARE(listing(folder), before);
    if (!found) {
        QVERIFY(!read.ok);
        QVERIFY2(read.error.contains(QLatin1String("cannot be told")), qPrintable(read.error));
        // Reading and saving must refuse for the same reason, so both look the name up alike.
        QCOMPARE(written, read.error);
        for (const QByteArray &name : files)
            QCOMPARE(raw_content(name), QByteArray("old\n"));
        return;
    }
    QVERIFY2(read.ok, qPrintable(read.error));
    QCOMPARE(read.text, QStringLiteral("old\n"));
    QCOMPARE(written, QString());
    // The new text lands in the file asked for, and a neighbour whose name reads the same keeps
    // its old content.
    for (const QByteArray &name : files)
        QCOMPARE(raw_content(name), name == asked ? QByteArray("new\n") : QByteArray("old\n"));
#endif
}

QTEST_GUILESS_MAIN(tst_SourceText)
#include "tst_sourcetext.moc"
