#include "common/sourcetext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTemporaryFile>

#include <algorithm>
#include <filesystem>
#include <limits>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/xattr.h>
#endif
#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 if none starts there.
// Rejects overlong forms, surrogates and code points above U+10FFFF.
int valid_sequence_length(const QByteArray &bytes, qsizetype i)
{
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80)
        return 1;
    int length = 0;
    unsigned char min = 0x80;
    unsigned char max = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            min = 0xA0;
        else if (lead == 0xED)
            max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            min = 0x90;
        else if (lead == 0xF4)
            max = 0x8F;
    } else {
        return 0;
    }
    if (i + length > bytes.size())
        return 0;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < min || second > max)
        return 0;
    for (int k = 2; k < length; ++k) {
        if (!is_continuation(static_cast<unsigned char>(bytes[i + k])))
            return 0;
    }
    return length;
}

// Copies bytes, leaving out every byte that does not begin a valid UTF-8 sequence, and counts
// those in `dropped`.
QByteArray without_invalid_sequences(const QByteArray &bytes, qsizetype *dropped)
{
    QByteArray valid;
    valid.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        const int length = valid_sequence_length(bytes, i);
        if (length == 0) {
            ++*dropped;
            ++i;
            continue;
        }
        valid.append(bytes.constData() + i, length);
        i += length;
    }
    return valid;
}

const QString not_regular = QStringLiteral("not a regular file");

#ifdef Q_OS_UNIX

qint64 system_positional_write(int fd, const char *data, qint64 size, qint64 offset)
{
    return ::pwrite(fd, data, size_t(size), off_t(offset));
}

SourceText::PositionalWrite positional_write = system_positional_write;

QString system_reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why the file open on `fd` is no regular file to read or write; empty when it is one.
QString irregularity(int fd, struct stat *info)
{
    if (::fstat(fd, info) != 0)
        return system_reason(errno);
    return S_ISREG(info->st_mode) ? QString() : not_regular;
}

QByteArray folder_of(const QByteArray &name)
{
    const qsizetype slash = name.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : name.left(slash);
}

// The names in `folder` that the toolkit shows as `shown`.
QList<QByteArray> names_shown_as(const QByteArray &folder, const QString &shown)
{
    QList<QByteArray> names;
    DIR *entries = ::opendir(folder.constData());
    if (!entries)
        return names;
    while (const dirent *entry = ::readdir(entries)) {
        if (QFile::decodeName(entry->d_name) == shown)
            names.append(QByteArray(entry->d_name));
    }
    ::closedir(entries);
    return names;
}

struct NativeName
{
    QByteArray name;
    QString error;
};

// The bytes of the file name `path` stands for. A component that shows U+FFFD and does not exist
// as written is the one name of its folder that the toolkit shows like that, if there is one.
NativeName native_name(const QString &path)
{
    const QByteArray literal = QFile::encodeName(path);
    struct stat info;
    if (!path.contains(QChar(QChar::ReplacementCharacter)) ||
        ::lstat(literal.constData(), &info) == 0)
        return {literal, {}};
    const QStringList parts = path.split(QLatin1Char('/'));
    QByteArray resolved; // the components so far, as the bytes they stand for
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString &part = parts.at(i);
        const QByteArray folder = i == 0 ? QByteArrayLiteral(".")
                                         : (resolved.isEmpty() ? QByteArrayLiteral("/") : resolved);
        const QByteArray prefix = i == 0 ? QByteArray() : resolved + '/';
        QByteArray next = prefix + QFile::encodeName(part);
        if (part.contains(QChar(QChar::ReplacementCharacter)) &&
            ::lstat(next.constData(), &info) != 0) {
            const QList<QByteArray> names = names_shown_as(folder, part);
            if (names.size() > 1)
                return {{},
                        QStringLiteral("%1 files in its folder have names that show as \"%2\"; "
                                       "which one is meant cannot be told")
                            .arg(QString::number(names.size()), part)};
            if (names.size() == 1)
                next = prefix + names.first();
        }
        resolved = next;
    }
    return {resolved, {}};
}

// Follows the symbolic links from `name` to the file they lead to, which may not exist yet (a
// save then creates it); 0, or errno when a link cannot be read or the links go round in a loop.
int follow_links(QByteArray *name)
{
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info;
        if (::lstat(name->constData(), &info) != 0)
            return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(info.st_mode))
            return 0;
        QByteArray target(PATH_MAX, Qt::Uninitialized);
        const ssize_t length = ::readlink(name->constData(), target.data(), target.size());
        if (length < 0)
            return errno;
        target.truncate(length);
        *name = target.startsWith('/') ? target : folder_of(*name) + '/' + target;
    }
    return ELOOP;
}

// Writes all of `bytes` at `offset` of `fd`; 0 or errno. `reached`, when given, gets the end of
// what was written.
int write_all(int fd, const QByteArray &bytes, qint64 offset = 0, qint64 *reached = nullptr)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const qint64 count =
            positional_write(fd, bytes.constData() + done, bytes.size() - done, offset + done);
        if (count < 0)
            return errno;
        done += count;
        if (reached)
            *reached = offset + done;
    }
    return 0;
}

// A new file beside `name` (or, with `elsewhere`, in the temporary folder) with a name nobody can
// know beforehand, open for writing; -1 with errno when none can be made.
int create_beside(const QByteArray &name, mode_t mode, QByteArray *created, bool elsewhere = false)
{
    const qsizetype slash = name.lastIndexOf('/');
    const QByteArray base =
        elsewhere ? QFile::encodeName(QDir::tempPath()) + '/' + name.mid(slash + 1) : name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        *created = base + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        const int fd = ::open(created->constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

#ifdef Q_OS_LINUX

// The names in a list as listxattr gives it.
QList<QByteArray> attribute_names(const QByteArray &list)
{
    QList<QByteArray> names = list.split('\0');
    names.removeAll(QByteArray());
    return names;
}

// Gives the new file open on `fd` exactly the extended attributes of `name` (its access control
// list is one of them); false when one cannot be read or set.
bool copy_attributes(const QByteArray &name, int fd)
{
    QByteArray list(65536, Qt::Uninitialized);
    ssize_t length = ::listxattr(name.constData(), list.data(), list.size());
    if (length < 0 && errno != ENOTSUP)
        return false;
    const QList<QByteArray> wanted = attribute_names(list.left(std::max<ssize_t>(length, 0)));
    for (const QByteArray &key : wanted) {
        QByteArray value(65536, Qt::Uninitialized);
        const ssize_t size =
            ::getxattr(name.constData(), key.constData(), value.data(), value.size());
        if (size < 0 || ::fsetxattr(fd, key.constData(), value.constData(), size_t(size), 0) != 0)
            return false;
    }
    // What the new file got by itself, such as an access list from its folder's default, goes.
    length = ::flistxattr(fd, list.data(), list.size());
    if (length < 0)
        return errno == ENOTSUP;
    const QList<QByteArray> own = attribute_names(list.left(length));
    for (const QByteArray &key : own) {
        if (!wanted.contains(key) && ::fremovexattr(fd, key.constData()) != 0)
            return false;
    }
    return true;
}

#else

bool copy_attributes(const QByteArray &, int)
{
    return true;
}

#endif

// Gives the new file open on `fd` the owner, group, mode and extended attributes of the file
// `target` describes; false when it cannot have all of them exactly.
bool carry_over(int fd, const QByteArray &name, const struct stat &target)
{
    struct stat now;
    if (::fstat(fd, &now) != 0)
        return false;
    // Changing the owner clears the set-ID bits, so the mode comes last.
    if ((now.st_uid != target.st_uid || now.st_gid != target.st_gid) &&
        ::fchown(fd, target.st_uid, target.st_gid) != 0)
        return false;
    if (!copy_attributes(name, fd) || ::fchmod(fd, target.st_mode & 07777) != 0 ||
        ::fstat(fd, &now) != 0)
        return false;
    // Without the right to, the system quietly leaves a set-group-ID bit off.
    return now.st_uid == target.st_uid && now.st_gid == target.st_gid &&
           (now.st_mode & 07777) == (target.st_mode & 07777);
}

// Whether replacing the file by a new one can keep everything but its content: the folder must let
// us create and rename, the file must have no other name, and a new file must get its owner and
// group.
bool replacing_is_safe(const QByteArray &name, const struct stat &target)
{
    if (target.st_nlink != 1 || target.st_uid != geteuid() || target.st_gid != getegid())
        return false;
    const QByteArray folder = folder_of(name);
    struct stat info;
    if (::access(folder.constData(), W_OK) != 0 || ::stat(folder.constData(), &info) != 0)
        return false;
    // Root passes every access check; a folder that nobody may write is left as it is even so.
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

enum class Replaced { Done, Failed, NotExactly };

// Writes `bytes` to a new file beside `name` and moves it over `name`. With `existing`, the new
// file first gets that file's owner, group, mode and attributes; NotExactly, with nothing
// changed, when it cannot have all of them.
Replaced replace(const QByteArray &name, const QByteArray &bytes, const struct stat *existing,
                 QString *reason)
{
    QByteArray temporary;
    const int fd = create_beside(name, existing ? 0600 : 0666, &temporary);
    if (fd < 0) {
        *reason = system_reason(errno);
        return Replaced::Failed;
    }
    int error = write_all(fd, bytes);
    if (error == 0 && existing && !carry_over(fd, name, *existing)) {
        ::close(fd);
        ::unlink(temporary.constData());
        return Replaced::NotExactly;
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.constData(), name.constData()) != 0)
        error = errno;
    if (error == 0)
        return Replaced::Done;
    ::unlink(temporary.constData());
    *reason = system_reason(error);
    return Replaced::Failed;
}

// Reads the whole regular file open on `fd` from its start; false when it cannot be read.
bool read_whole(int fd, QByteArray *bytes)
{
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        bytes->append(buffer, count);
        offset += count;
    }
}

// Writes all of `bytes` at the start of `fd` and cuts the file after them; errno on failure.
// `touched` gets the end of the stretch of the file that may have changed.
int overwrite(int fd, const QByteArray &bytes, qint64 *touched)
{
    if (const int error = write_all(fd, bytes, 0, touched))
        return error;
    *touched = std::numeric_limits<qint64>::max(); // cutting may take away the old end
    if (::ftruncate(fd, bytes.size()) != 0 || ::fsync(fd) != 0)
        return errno;
    return 0;
}

// Puts the old content back over the stretch a failed rewrite may have changed; 0 or errno.
int put_back(int fd, const QByteArray &old, qint64 touched)
{
    if (const int error = write_all(fd, old.left(std::min<qint64>(touched, old.size()))))
        return error;
    if (::ftruncate(fd, old.size()) != 0 || ::fsync(fd) != 0)
        return errno;
    return 0;
}

// The reason a rewrite in place failed with, when the old content could not be put back either:
// the file is damaged, so the new content is written whole into a file beside it, or into the
// temporary folder when its folder takes no new file.
QString damaged(const QByteArray &name, const QByteArray &bytes, int error)
{
    QByteArray copy;
    int fd = create_beside(name, 0600, &copy);
    if (fd < 0)
        fd = create_beside(name, 0600, &copy, true);
    int copy_error = fd < 0 ? errno : write_all(fd, bytes);
    if (fd >= 0 && copy_error == 0 && ::fsync(fd) != 0)
        copy_error = errno;
    if (fd >= 0 && ::close(fd) != 0 && copy_error == 0)
        copy_error = errno;
    if (copy_error == 0)
        return QStringLiteral("%1; the file is damaged, and the new text is complete in %2")
            .arg(system_reason(error), QFile::decodeName(copy));
    if (fd >= 0)
        ::unlink(copy.constData());
    return QStringLiteral("%1; the file is damaged, and no copy of the new text could be written "
                          "(%2)")
        .arg(system_reason(error), system_reason(copy_error));
}

// Rewrites the file's content where it is, so that its folder, its other names, its owner, its
// group and its attributes stay as they are. The space the new content needs is reserved before
// the old content is touched, so a full disk leaves the file as it was; should the write fail
// even so, the old content is put back over what was written, and when even that fails, the new
// content is kept in a file beside it.
QString write_in_place(const QByteArray &name, const QByteArray &bytes)
{
    int fd = ::open(name.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) // a file we may write but not read
        fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return system_reason(errno);
    struct stat target;
    if (QString reason = irregularity(fd, &target); !reason.isEmpty()) {
        ::close(fd);
        return reason;
    }
    QByteArray old;
    const bool have_old = read_whole(fd, &old);
    int error = 0;
    if (bytes.size() > target.st_size) {
        error = ::posix_fallocate(fd, 0, bytes.size());
        if (error == EINVAL || error == EOPNOTSUPP)
            error = 0; // the file system cannot reserve space; write without it
        else if (error != 0) {
            // A partial reservation may have lengthened the file. Cutting it back is all that
            // can be done; the old content is whole either way, and the reservation's error is
            // the one to tell.
            [[maybe_unused]] const int cut = ::ftruncate(fd, target.st_size);
        }
    }
    qint64 touched = 0;
    if (error == 0)
        error = overwrite(fd, bytes, &touched);
    if (error == 0) {
        // Writing takes the set-ID bits away from a file of anyone but root; its owner gets
        // them back.
        struct stat after;
        if (::fstat(fd, &after) == 0 && after.st_mode != target.st_mode)
            ::fchmod(fd, target.st_mode & 07777);
        ::close(fd);
        return {};
    }
    const bool restored = touched == 0 || (have_old && put_back(fd, old, touched) == 0);
    ::close(fd);
    return restored ? system_reason(error) : damaged(name, bytes, error);
}

#endif

} // namespace

namespace SourceText {

QString decode_utf8(const QByteArray &bytes, qsizetype *dropped)
{
    // QStringDecoder would replace bad input with U+FFFD, which cannot be told apart from a real
    // U+FFFD in the file, so invalid sequences are removed first and the rest decodes cleanly.
    // Stateless, so that a sequence cut short at the end counts as an error too.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom |
                                                     QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    qsizetype left_out = 0;
    if (decoder.hasError())
        text = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom)
                   .decode(without_invalid_sequences(bytes, &left_out));
    if (dropped)
        *dropped = left_out;
    return text;
}

QString decode(const QByteArray &bytes, qsizetype *dropped)
{
    QString text = decode_utf8(bytes, dropped);
    if (text.contains(QLatin1Char('\r'))) {
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    }
    return text;
}

QByteArray encode(const QString &text)
{
#ifdef Q_OS_WIN
    QString withLineEndings = text;
    withLineEndings.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return withLineEndings.toUtf8();
#else
    return text.toUtf8();
#endif
}

QString open_to_read(const QString &path, QFile *file)
{
#ifdef Q_OS_UNIX
    // Opened without blocking, so that a FIFO cannot hold the program up, and checked to be a
    // regular file before a byte is read, so that a device cannot feed it without end.
    const NativeName native = native_name(path);
    if (!native.error.isEmpty())
        return native.error;
    const int fd = ::open(native.name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return system_reason(errno);
    struct stat info;
    if (QString reason = irregularity(fd, &info); !reason.isEmpty()) {
        ::close(fd);
        return reason;
    }
    if (!file->open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return file->errorString();
    }
#else
    file->setFileName(path);
    if (QFileInfo::exists(path) && !QFileInfo(path).isFile())
        return not_regular;
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return file->errorString();
#endif
    return {};
}

ReadResult read(const QString &path)
{
    QFile file;
    if (QString error = open_to_read(path, &file); !error.isEmpty())
        return {false, {}, std::move(error)};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {false, {}, file.errorString()};
    ReadResult result{true, {}, {}};
    result.text = decode(bytes, &result.dropped);
    return result;
}

QString write(const QString &path, const QString &text)
{
    const QByteArray bytes = encode(text);
#ifdef Q_OS_UNIX
    NativeName native = native_name(path);
    if (!native.error.isEmpty())
        return native.error;
    // Saving follows links to the file they lead to; a loop of links is no file at all.
    QByteArray &name = native.name;
    int error = follow_links(&name);
    struct stat target;
    bool exists = false;
    if (error == 0) {
        exists = ::stat(name.constData(), &target) == 0;
        if (!exists && errno != ENOENT)
            error = errno;
    }
    if (error == ELOOP)
        return QStringLiteral("its symbolic links lead round in a loop");
    if (error != 0)
        return system_reason(error);
    if (exists && !S_ISREG(target.st_mode))
        return not_regular;
    // Replacing the file must not get round its own protection.
    if (exists && ::access(name.constData(), W_OK) != 0)
        return system_reason(errno);
    if (exists && !replacing_is_safe(name, target))
        return write_in_place(name, bytes);
    QString reason;
    switch (replace(name, bytes, exists ? &target : nullptr, &reason)) {
    case Replaced::Done:
        return {};
    case Replaced::Failed:
        return reason;
    case Replaced::NotExactly:
        return write_in_place(name, bytes);
    }
    return reason;
#else
    if (QFileInfo::exists(path) && !QFileInfo(path).isFile())
        return not_regular;
    // A folder that takes no new file still lets a writable file in it be saved, in place.
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(bytes) != bytes.size() || !file.commit())
        return file.errorString();
    return {};
#endif
}

QString write_own(const QString &path, const QString &text)
{
    // A new file of a name nobody else can know, moved over whatever has the name: the move
    // replaces a link itself rather than its target.
    const QFileInfo info(path);
    const QByteArray bytes = encode(text);
#ifdef Q_OS_WIN
    // Windows moves no file that is still open: the new file is written and closed first.
    QString scratch;
    {
        QTemporaryFile file(info.absoluteFilePath() + QStringLiteral(".XXXXXX"));
        if (!file.open())
            return file.errorString();
        if (file.write(bytes) != bytes.size() || !file.flush())
            return file.errorString(); // the temporary file goes with `file`
        file.setAutoRemove(false);
        scratch = QDir::toNativeSeparators(QFileInfo(file.fileName()).absoluteFilePath());
    }
    const QString target = QDir::toNativeSeparators(info.absoluteFilePath());
    if (!::MoveFileExW(reinterpret_cast<const wchar_t *>(scratch.utf16()),
                       reinterpret_cast<const wchar_t *>(target.utf16()),
                       MOVEFILE_REPLACE_EXISTING)) {
        const QString reason = qt_error_string(int(::GetLastError()));
        QFile::remove(scratch);
        return reason;
    }
    return {};
#else
    QTemporaryFile file(info.absoluteFilePath() + QStringLiteral(".XXXXXX"));
    if (!file.open())
        return file.errorString();
    if (file.write(bytes) != bytes.size() || !file.flush())
        return file.errorString();
    std::error_code error;
    std::filesystem::rename(QFileInfo(file.fileName()).filesystemAbsoluteFilePath(),
                            info.filesystemAbsoluteFilePath(), error);
    if (error)
        return QString::fromStdString(error.message()); // the temporary file goes with `file`
    file.setAutoRemove(false);
    return {};
#endif
}

void set_positional_write(PositionalWrite write)
{
#ifdef Q_OS_UNIX
    positional_write = write ? write : system_positional_write;
#else
    Q_UNUSED(write);
#endif
}

} // namespace SourceText
