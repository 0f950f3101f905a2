#include "analyzer/regularfile.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace RegularFile {

std::optional<QByteArray> read(const QString &path, qint64 max_bytes)
{
#ifdef Q_OS_UNIX
    // Opened without waiting (a FIFO would block the open itself) and checked on the descriptor,
    // so that what is read is what was checked.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > max_bytes) {
        ::close(fd);
        return std::nullopt;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
#else
    if (!QFileInfo(path).isFile())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
#endif
    // The file may grow while it is read: never more than the bound.
    QByteArray content = file.read(max_bytes + 1);
    if (content.size() > max_bytes || file.error() != QFileDevice::NoError)
        return std::nullopt;
    return content;
}

} // namespace RegularFile
