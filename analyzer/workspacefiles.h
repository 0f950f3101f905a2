#pragma once

#include "analyzer/trackedfiles.h"

#include <QHash>
#include <QString>

// The configuration the pinned Pyright command line reads for a working directory: the
// configuration files (pyrightconfig.json, pyproject.toml) of the root and of every folder above
// it, by content, recorded so that two looks can be compared, and the project root they decide.
// (Everything else the analysis reads is what the language server itself notes, see ReadRecord.)
class WorkspaceFiles
{
public:
    static constexpr qint64 max_configuration_bytes = qint64(16) * 1024 * 1024;

    WorkspaceFiles() = default;
    explicit WorkspaceFiles(const QString &root);

    // The folder of the configuration the command line uses (found here or above), or else the
    // root: the workspace a language server must be given to read the same configuration, since
    // it looks for one only in its workspace folder.
    QString project_root() const { return project_folder; }

    // The modules the language server follows by that configuration, as it was when this object
    // was made (any change of it needs a new language server).
    const TrackedFiles &tracked_files() const { return tracked; }

    // Looks at every configuration file again: whether one changed, appeared or went since the
    // last look, which this one replaces.
    bool refresh_configuration();

    // Whether a configuration file here or above, at the last look, is one of Pyright's or names
    // it, as TOML reads it (an escaped key too): it may then add folders to search (extraPaths,
    // stubPath, a virtual environment).
    bool configures_pyright() const { return names_pyright; }

private:
    QString root;
    QString project_folder;
    QHash<QString, QByteArray> configurations; // path → content hash ("" when absent)
    bool names_pyright = false;
    TrackedFiles tracked;
};
