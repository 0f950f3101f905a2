/*
 * Wraps one QLockFile; both failure queries read the result of its latest attempt, so ask them
 * right after lock().
 */
#include "diagnostics/folderpasslock.h"

#include <QFileInfo>

// The path is made absolute here, so a later change of working directory does not move the lock:
// temp_analysis.py in /work gives /work/temp_analysis.py.lock.
FolderPassLock::FolderPassLock(const QString &analysed_file)
    : file(QFileInfo(analysed_file).absoluteFilePath() + QStringLiteral(".lock"))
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
        return QStringLiteral("the folder does not allow a lock file");
    // Leaves the switch for the general message below.
    case QLockFile::UnknownError:
        break;
    }
    return QStringLiteral("the lock file cannot be made");
}
