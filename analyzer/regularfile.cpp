#include "analyzer/regularfile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace RegularFile {

// Opens `file` at `path` for reading when it is a regular file of at most `max_bytes` (-1: any).
static bool open_regular(QFile *file, const QString &path, qint64 max_bytes)
{
#ifdef Q_OS_UNIX
    // Opened without waiting (a FIFO would block the open itself) and checked on the descriptor,
    // so that what is read is what was checked.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        (max_bytes >= 0 && info.st_size > max_bytes) ||
        !file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
#else
    const QFileInfo info(path);
    if (!info.isFile() || (max_bytes >= 0 && info.size() > max_bytes))
        return false;
    file->setFileName(path);
    return file->open(QIODevice::ReadOnly);
#endif
}

std::optional<QByteArray> sha1(const QString &path)
{
    QFile file;
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (!open_regular(&file, path, -1) || !hash.addData(&file))
        return std::nullopt;
    return hash.result();
}

std::optional<QByteArray> read(const QString &path, qint64 max_bytes)
{
    QFile file;
    if (!open_regular(&file, path, max_bytes))
        return std::nullopt;
    // The file may grow while it is read: never more than the bound.
    QByteArray content = file.read(max_bytes + 1);
    if (content.size() > max_bytes || file.error() != QFileDevice::NoError)
        return std::nullopt;
    return content;
}

} // namespace RegularFile
