#pragma once

#include <QStringList>

// Where the pinned Pyright package lies and how its programs are started. The package sits at a
// path fixed when building, relative to this program's own folder; the build tree and every
// installed tree keep that relation, so the package is found wherever the whole tree is put.
// Its scripts run under Node.js: on Windows a `node.exe` beside the helper when there is one; else
// the one found when building or else `node` on the search path.
namespace PyrightLocation {

QString node();
QString package_folder();
// Node.js's arguments that run the Pyright command line with `arguments`.
QStringList command_line(const QStringList &arguments);
// The language server's script, run by Node.js with "--stdio".
QString language_server_script();

} // namespace PyrightLocation
