/*
 * Builds the paths and arguments for running Pyright under Node.js from the running program's
 * folder and values fixed when building.
 */
#include "analyzer/pyrightlocation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace PyrightLocation {

QString node()
{
#ifdef Q_OS_WIN
    // A Windows installation may carry its own Node.js beside the helper.
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/node.exe");
    if (QFileInfo(beside).isFile())
        return beside;
#endif
    return QStringLiteral(QUILLMERE_NODE);
}

QString package_folder()
{
    // cleanPath() resolves ".." by text alone; nothing here checks that the folder exists.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                           QStringLiteral(QUILLMERE_PYRIGHT_FROM_HELPER));
}

QStringList command_line(const QStringList &arguments)
{
    // The script comes first, as Node.js passes what follows it to the script.
    return QStringList{package_folder() + QStringLiteral("/index.js")} + arguments;
}

QString language_server_script()
{
    return package_folder() + QStringLiteral("/langserver.index.js");
}

} // namespace PyrightLocation
