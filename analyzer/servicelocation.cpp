#include "analyzer/servicelocation.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace ServiceLocation {

Place prepare()
{
    Place place;
    QString folder = qEnvironmentVariable("QUILLMERE_ANALYZER_RUNTIME_DIR");
    if (folder.isEmpty()) {
#ifdef Q_OS_WIN
        // Windows has no runtime folder of its own: the user's local application data, which
        // stays on this machine and belongs to this user.
        const QString runtime =
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#else
        const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
#endif
        if (runtime.isEmpty()) {
            place.error = QStringLiteral("no runtime folder for this user");
            return place;
        }
        folder = runtime + QStringLiteral("/quillmere-analyzer");
    }
    // A folder made here is owner-only from the start (made so by the call that makes it, never
    // open for a moment); one found here must already be closed, since others may have put
    // things into it while it was open. (Another launcher may make it at the same moment.)
    if (!QFileInfo::exists(folder) &&
        (!QDir().mkpath(QFileInfo(folder).absolutePath()) ||
         !QDir().mkdir(folder,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) &&
        !QFileInfo::exists(folder)) {
        place.error = QStringLiteral("cannot create %1").arg(folder);
        return place;
    }
    const QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink()) {
        place.error = QStringLiteral("%1 is not a folder").arg(folder);
        return place;
    }
#ifdef Q_OS_UNIX
    // The socket lives in this folder. (On Windows it is a named pipe, closed to other users by
    // its own access list, and the folder holds only the lock.)
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    if ((info.permissions() & others) || info.ownerId() != ::getuid()) {
        place.error = QStringLiteral("%1 is not a private folder of this user").arg(folder);
        return place;
    }
#endif
    place.ok = true;
    place.folder = QDir(folder).absolutePath();
    place.lock_file = place.folder + QStringLiteral("/service.lock");
#ifdef Q_OS_WIN
    // Named pipes live in their own namespace; the name carries the folder so that a private
    // folder gets a private service.
    place.server_name =
        QStringLiteral("quillmere-analyzer-%1").arg(QString::number(qHash(place.folder), 16));
#else
    place.server_name = place.folder + QStringLiteral("/service.sock");
#endif
    return place;
}

} // namespace ServiceLocation
