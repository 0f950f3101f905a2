#include "common/sourcetext.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTemporaryFile>

#include <filesystem>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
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

// Copies bytes, leaving out every byte that does not begin a valid UTF-8 sequence.
QByteArray without_invalid_sequences(const QByteArray &bytes)
{
    QByteArray valid;
    valid.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        const int length = valid_sequence_length(bytes, i);
        if (length == 0) {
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

// Whether replacing the file by a new one keeps everything but its content: the folder must let
// us create and rename, the file must have no other name, and a new file must get its owner and
// group.
bool replacing_is_safe(const QString &path, const struct stat &target)
{
    if (target.st_nlink != 1 || target.st_uid != geteuid() || target.st_gid != getegid())
        return false;
    const QByteArray folder =
        QFile::encodeName(QFileInfo(QFileInfo(path).canonicalFilePath()).absolutePath());
    struct stat info;
    if (::access(folder.constData(), W_OK) != 0 || ::stat(folder.constData(), &info) != 0)
        return false;
    // Root passes every access check; a folder that nobody may write is left as it is even so.
    return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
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
int overwrite(int fd, const QByteArray &bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t count = ::pwrite(fd, bytes.constData() + done, bytes.size() - done, done);
        if (count < 0)
            return errno;
        done += count;
    }
    if (::ftruncate(fd, bytes.size()) != 0 || ::fsync(fd) != 0)
        return errno;
    return 0;
}

// Rewrites the file's content where it is, so that its folder, its other names, its owner and its
// group stay as they are. The space the new content needs is reserved before the old content is
// touched, so a full disk leaves the file as it was; should the write fail even so, the old
// content is put back when it could be read.
QString write_in_place(const QString &path, const QByteArray &bytes)
{
    const QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) // a file we may write but not read
        fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return system_reason(errno);
    struct stat target;
    if (const QString reason = irregularity(fd, &target); !reason.isEmpty()) {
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
        else if (error != 0)
            ::ftruncate(fd, target.st_size); // a partial reservation may have lengthened it
    }
    if (error == 0) {
        error = overwrite(fd, bytes);
        if (error != 0 && have_old)
            overwrite(fd, old);
    }
    ::close(fd);
    return error == 0 ? QString() : system_reason(error);
}

#endif

} // namespace

namespace SourceText {

QString decode(const QByteArray &bytes)
{
    // QStringDecoder would replace bad input with U+FFFD, which cannot be told apart from a real
    // U+FFFD in the file, so invalid sequences are removed first and the rest decodes cleanly.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        text = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom)
                   .decode(without_invalid_sequences(bytes));
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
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

ReadResult read(const QString &path)
{
    QFile file;
#ifdef Q_OS_UNIX
    // Opened without blocking, so that a FIFO cannot hold the program up, and checked to be a
    // regular file before a byte is read, so that a device cannot feed it without end.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {false, {}, system_reason(errno)};
    struct stat info;
    if (const QString reason = irregularity(fd, &info); !reason.isEmpty()) {
        ::close(fd);
        return {false, {}, reason};
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {false, {}, file.errorString()};
    }
#else
    file.setFileName(path);
    if (QFileInfo::exists(path) && !QFileInfo(path).isFile())
        return {false, {}, not_regular};
    if (!file.open(QIODevice::ReadOnly))
        return {false, {}, file.errorString()};
#endif
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {false, {}, file.errorString()};
    return {true, decode(bytes), {}};
}

QString write(const QString &path, const QString &text)
{
    const QByteArray bytes = encode(text);
#ifdef Q_OS_UNIX
    struct stat target; // of the file a link leads to, as saving follows links
    if (::stat(QFile::encodeName(path).constData(), &target) == 0) {
        if (!S_ISREG(target.st_mode))
            return not_regular;
        if (!replacing_is_safe(path, target))
            return write_in_place(path, bytes);
    }
#else
    if (QFileInfo::exists(path) && !QFileInfo(path).isFile())
        return not_regular;
#endif
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(bytes) != bytes.size() || !file.commit())
        return file.errorString();
    return {};
}

QString write_own(const QString &path, const QString &text)
{
    // A new file of a name nobody else can know, moved over whatever has the name: the move
    // replaces a link itself rather than its target.
    const QFileInfo info(path);
    QTemporaryFile file(info.absoluteFilePath() + QStringLiteral(".XXXXXX"));
    if (!file.open())
        return file.errorString();
    const QByteArray bytes = encode(text);
    if (file.write(bytes) != bytes.size() || !file.flush())
        return file.errorString();
    std::error_code error;
    std::filesystem::rename(QFileInfo(file.fileName()).filesystemAbsoluteFilePath(),
                            info.filesystemAbsoluteFilePath(), error);
    if (error)
        return QString::fromStdString(error.message()); // the temporary file goes with `file`
    file.setAutoRemove(false);
    return {};
}

} // namespace SourceText
