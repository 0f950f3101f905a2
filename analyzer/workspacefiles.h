#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// What the analyzer may read of a workspace: Python sources and stubs below the root and its
// configuration files, with their sizes and modification times, so that two looks can be
// compared. Folders the analyzer skips by default (hidden ones, node_modules, __pycache__) are
// skipped here too. A workspace with more files than `limit` is not recorded at all.
class WorkspaceFiles
{
public:
    static constexpr int limit = 20000;

    static WorkspaceFiles scan(const QString &root);

    bool complete() const { return m_complete; }

    struct Changes
    {
        QStringList changed; // files whose content may differ
        bool added_or_removed = false;
        bool configuration = false; // a configuration file changed, appeared or went
    };
    // What changed from `before` to this look, leaving out `ignored` (a document whose text the
    // language server is given, whatever the file holds, or whether there is one).
    Changes changes_since(const WorkspaceFiles &before, const QString &ignored = QString()) const;

private:
    struct Stamp
    {
        qint64 modified_ms = 0;
        qint64 size = 0;
        bool operator==(const Stamp &other) const
        {
            return modified_ms == other.modified_ms && size == other.size;
        }
    };
    QHash<QString, Stamp> m_files;
    bool m_complete = false;
};
