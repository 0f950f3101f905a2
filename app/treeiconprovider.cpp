/*
 * Gives files their icon and type text by MIME type, while folders and other non-files go to the
 * base class. Both lookups take the mutex, resolve the type through mime_type and fill a cache
 * keyed by type name, so a thousand text/plain files need one theme lookup.
 */
#include "app/treeiconprovider.h"

#include <QFileInfo>
#include <QMutexLocker>

// Call with the mutex held: it writes last_path and last_type, which let a request for the type
// right after the icon of the same file skip the database.
QMimeType TreeIconProvider::mime_type(const QFileInfo &info) const
{
    if (info.filePath() == last_path)
        return last_type;
    QMimeType type = database.mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
    if (type.isDefault()) // the name tells nothing: the content has to
        type = database.mimeTypeForFile(info);
    last_path = info.filePath();
    last_type = type;
    return type;
}

QIcon TreeIconProvider::icon(IconType type) const
{
    return QAbstractFileIconProvider::icon(type);
}

QIcon TreeIconProvider::icon(const QFileInfo &info) const
{
#ifdef Q_OS_WIN
    // The system's shell gives every file its icon, and loads it only when it is painted.
    return QAbstractFileIconProvider::icon(info);
#else
    if (!info.isFile())
        return QAbstractFileIconProvider::icon(info);
    const QMutexLocker locker(&mutex);
    const QMimeType type = mime_type(info);
    auto found = icons.constFind(type.name());
    if (found == icons.cend())
        found = icons.insert(type.name(), QIcon::fromTheme(type.iconName()));
    return *found;
#endif
}

QString TreeIconProvider::type(const QFileInfo &info) const
{
    if (!info.isFile())
        return QAbstractFileIconProvider::type(info);
    const QMutexLocker locker(&mutex);
    const QMimeType type = mime_type(info);
    auto found = types.constFind(type.name());
    // A type without a description is shown by its name.
    if (found == types.cend())
        found = types.insert(type.name(), type.comment().isEmpty() ? type.name() : type.comment());
    return *found;
}
