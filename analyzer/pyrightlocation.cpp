#include "analyzer/pyrightlocation.h"

#include <QCoreApplication>
#include <QDir>

namespace PyrightLocation {

QString node()
{
    return QStringLiteral(QUILLMERE_NODE);
}

QString package_folder()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                           QStringLiteral(QUILLMERE_PYRIGHT_FROM_HELPER));
}

QStringList command_line(const QStringList &arguments)
{
    return QStringList{package_folder() + QStringLiteral("/index.js")} + arguments;
}

QString language_server_script()
{
    return package_folder() + QStringLiteral("/langserver.index.js");
}

} // namespace PyrightLocation
