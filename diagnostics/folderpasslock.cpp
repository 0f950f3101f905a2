#include "diagnostics/folderpasslock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

// Where the locks live: a folder of this user's that nobody looks into. Asked once, as the toolkit
// warns on every question when it has to make up a runtime folder.
static QString lock_folder()
{
    static const QString folder = [] {
#ifdef Q_OS_WIN
        // The toolkit's runtime folder on Windows is the home folder, which the user sees.
        return QDir::tempPath();
#else
        const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        return runtime.isEmpty() ? QDir::tempPath() : runtime;
#endif
    }();
    return folder;
}

QString FolderPassLock::lock_file_of(const QString &analysed_file)
{
    // The file may not exist yet; its folder does. A folder that has gone has no canonical path,
    // and its absolute one serves.
    const QFileInfo file(analysed_file);
    QString folder = file.absoluteDir().canonicalPath();
    if (folder.isEmpty())
        folder = file.absolutePath();
    const QByteArray digest = QCryptographicHash::hash(
        (folder + QLatin1Char('/') + file.fileName()).toUtf8(), QCryptographicHash::Sha256);
    return lock_folder() + QStringLiteral("/quillmere-pass-") +
           QString::fromLatin1(digest.toHex().left(32)) + QStringLiteral(".lock");
}

FolderPassLock::FolderPassLock(const QString &analysed_file)
    : path(lock_file_of(analysed_file)), file(path)
{
    // A pass may take a while; a lock is stale only when its process has ended.
    file.setStaleLockTime(0);
}

bool FolderPassLock::lock(int timeout_ms)
{
    // A timeout of 0 tries once without blocking; a negative one waits without limit.
    return file.tryLock(timeout_ms);
}

void FolderPassLock::unlock()
{
    file.unlock();
}

bool FolderPassLock::held_elsewhere() const
{
    return file.error() == QLockFile::LockFailedError;
}

QString FolderPassLock::error() const
{
    switch (file.error()) {
    case QLockFile::NoError:
        return {};
    case QLockFile::LockFailedError:
        return QStringLiteral("another window's analysis in this folder did not end in time");
    case QLockFile::PermissionError:
        return QStringLiteral("%1 does not allow the lock file %2")
            .arg(QDir::toNativeSeparators(QFileInfo(path).absolutePath()),
                 QFileInfo(path).fileName());
    case QLockFile::UnknownError:
        break;
    }
    return QStringLiteral("the lock file %1 cannot be made").arg(QDir::toNativeSeparators(path));
}
