#pragma once

#include <QAbstractFileIconProvider>
#include <QHash>
#include <QMimeDatabase>
#include <QMimeType>
#include <QMutex>

// Icons and type names for the file tree, told from a file's name wherever the name tells them.
//
// The toolkit's own provider reads the first bytes of every regular file to tell its type, and
// does so twice per file (for the icon and for the Type column), on the window's thread, as a
// folder is read: seconds for a folder of 100,000 files. This one looks a file up once, by its
// name; only a name that matches no known pattern has the file's content read, as the toolkit
// does. Where a name fits several types (".py": Python and Python 3 scripts), the file gets the
// one the toolkit gives it when its content does not decide. Everything that is not a regular
// file (folders, drives, special files) gets the toolkit's own answers. Safe to call from any
// thread.
class TreeIconProvider : public QAbstractFileIconProvider
{
public:
    QIcon icon(IconType type) const override;
    QIcon icon(const QFileInfo &info) const override;
    QString type(const QFileInfo &info) const override;

private:
    QMimeType mime_type(const QFileInfo &info) const;

    QMimeDatabase database;
    mutable QMutex mutex; // guards everything below
    // The model asks for a file's icon and then for its type: the second answer comes from here.
    mutable QString last_path;
    mutable QMimeType last_type;
    mutable QHash<QString, QIcon> icons;   // by MIME type name
    mutable QHash<QString, QString> types; // by MIME type name
};
