#pragma once

#include "analyzer/readrecord.h"
#include "analyzer/workspacefiles.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// Whether what one language server has read is still as it found it: from its read record (see
// ReadRecord) and the configuration here and above (see WorkspaceFiles) to one decision.
//
// Unchanged: its answers hold. Announce: modules of its project root (.py and .pyi, reached
// through no symbolic link, hidden folder, node_modules, __pycache__ or site-packages) changed,
// appeared or went, and nothing else did; the language server is told of them, after which
// accept() takes them as what it knows. Names that come or go in a folder listed outside every
// folder that imports are looked for in (the root's parent, which Pyright lists to see that the
// root is there), and that lead to none of those, change nothing. NewServer: anything else
// differs (the configuration, what it read outside such modules, a listing other than of the
// modules that came and went, a record that cannot be read), with the first reason found. On
// Windows every change that matters needs a new language server: under Wine, Pyright's language
// server at times never answered again once told of a module edited, added or removed.
class Freshness
{
public:
    // A module of the root changed on disk, as the protocol's file events number them.
    struct ModuleChange
    {
        enum Type { Created = 1, Changed = 2, Deleted = 3 };
        QString path;
        Type type;
    };
    struct Decision
    {
        enum Kind { Unchanged, Announce, NewServer };
        Kind kind = Unchanged;
        QList<ModuleChange> modules; // to announce
        QString reason;              // why a new language server is needed
    };

    Freshness() = default;
    explicit Freshness(WorkspaceFiles configuration, ReadRecord record = ReadRecord());

    const WorkspaceFiles &configuration() const { return files; }
    const ReadRecord &record() const { return reads; }
    void set_record(ReadRecord record) { reads = std::move(record); }

    // Takes in what the language server noted since, and looks at everything again but
    // `documents` (their text comes with the questions).
    Decision look_again(const QSet<QString> &documents);
    // Takes the modules announced to the language server as what it knows.
    void accept(const QList<ModuleChange> &announced);

    // The decision for `changes` under `project_root`, the configuration changed or not and the
    // record known or not. `search_roots` are all the folders that imports are looked for in,
    // where known (the project root among them): names that come or go in a listed folder
    // outside them, and that lead to none of them, are then not looked for and change nothing.
    static Decision decide(bool configuration_changed, bool record_known,
                           const ReadRecord::Changes &changes, const QString &project_root,
                           const std::optional<QStringList> &search_roots = std::nullopt);
    // Whether a language server with `project_root` as its workspace knows `path` by that name,
    // so that it can be told of a change.
    static bool announceable(const QString &project_root, const QString &path);

private:
    WorkspaceFiles files;
    ReadRecord reads;
};
