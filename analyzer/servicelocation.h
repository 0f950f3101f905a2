#pragma once

#include <QString>

// Where the warm analyzer service of this user listens, and the lock that makes it one per user.
//
// The folder is QUILLMERE_ANALYZER_RUNTIME_DIR when set (tests use a private one), otherwise
// "quillmere-analyzer" in the user's runtime folder. It must belong to this user and be closed to
// everyone else; prepare() creates it that way and refuses one that is not.
namespace ServiceLocation {

struct Place
{
    bool ok = false;
    QString folder;
    QString server_name; // for QLocalServer / QLocalSocket
    QString lock_file;
    QString error; // why there is no usable place, when !ok
};

Place prepare();

} // namespace ServiceLocation
