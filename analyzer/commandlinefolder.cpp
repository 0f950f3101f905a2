#include "analyzer/commandlinefolder.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

static const char owner_file[] = "owner.lock";

// A folder with no lock yet may be one that another run has only just made.
static constexpr qint64 unowned_grace_ms = 60000;

static QString folder_pattern()
{
    return QStringLiteral("command-line-*");
}

CommandLineFolder::CommandLineFolder(const QString &place)
{
    remove_abandoned(place);
    folder = std::make_unique<QTemporaryDir>(
        QDir(place).filePath(QStringLiteral("command-line-XXXXXX")));
    if (!folder->isValid())
        return;
    owner = std::make_unique<QLockFile>(QDir(folder->path()).filePath(QLatin1String(owner_file)));
    // Held for as long as the command line runs: stale only once this process has ended.
    owner->setStaleLockTime(0);
    if (!owner->tryLock(0))
        owner.reset();
}

CommandLineFolder::~CommandLineFolder()
{
    // The lock goes first, then the folder with everything in it.
    owner.reset();
    folder.reset();
}

bool CommandLineFolder::is_valid() const
{
    return folder && folder->isValid() && owner;
}

QString CommandLineFolder::path() const
{
    return folder ? folder->path() : QString();
}

int CommandLineFolder::remove_abandoned(const QString &place)
{
    int removed = 0;
    const QDir dir(place);
    const QFileInfoList found =
        dir.entryInfoList({folder_pattern()}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo &info : found) {
        if (info.isSymLink())
            continue;
        const QString lock_path = QDir(info.filePath()).filePath(QLatin1String(owner_file));
        if (QFileInfo::exists(lock_path)) {
            QLockFile lock(lock_path);
            lock.setStaleLockTime(0);
            // Taken only when the process that holds it has ended.
            if (!lock.tryLock(0))
                continue;
            lock.unlock();
        } else if (info.lastModified().msecsTo(QDateTime::currentDateTime()) < unowned_grace_ms) {
            continue;
        }
        if (QDir(info.filePath()).removeRecursively())
            ++removed;
    }
    return removed;
}
