#pragma once

#include "analyzer/climbingimports.h"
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
// through no symbolic link, hidden folder, node_modules, __pycache__ or site-packages, and of
// those the language server follows by the configuration's include and exclude: see
// TrackedFiles) changed, appeared or went, and nothing else did; the language server is told of
// them, after which accept() takes them as what it knows. Names that come or go in a folder above
// the root that Pyright lists but looks for no import in (the root's parent, listed to see that the
// root is there) change nothing (see Searched). NewServer: anything else differs (the
// configuration, what it read outside such modules, a listing other than of the modules that came
// and went, anything the interpreter's answers depend on, a record that cannot be read), with the
// first reason found. On Windows every change that matters needs a new language server: under Wine,
// Pyright's language server at times never answered again once told of a module edited, added or
// removed.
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
    // Where imports are looked for, when that is known.
    struct Searched
    {
        QStringList roots;      // every folder searched for imports, the project root among them
        bool above_root = true; // a relative import may reach above the project root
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

    // Has each look ask `journal` which folders changed since the last, and look only there (see
    // ReadRecord::check()); without one every path is looked at.
    void set_journal(ChangeJournal *given) { journal = given; }
    const WorkspaceFiles &configuration() const { return files; }
    const ReadRecord &record() const { return reads; }
    void set_record(ReadRecord record) { reads = std::move(record); }

    // Takes in what the language server noted since, and looks at everything again but
    // `documents` (their text comes with the questions).
    Decision look_again(const QSet<QString> &documents);
    // Takes the modules announced to the language server as what it knows.
    void accept(const QList<ModuleChange> &announced);
    // A text at `path` handed to the language server.
    void note_text(const QString &path, const QString &text) { climbing.note_text(path, text); }

    // The decision for `changes` under `project_root`, the configuration changed or not and the
    // record known or not. Where it is known where imports are looked for, and no relative
    // import reaches above the root, a name that comes or goes in a folder above the root
    // changes nothing when that folder is searched by no import, is above no other search root,
    // and the name (to its first dot) is not the next on the way to the root.
    static Decision decide(bool configuration_changed, bool record_known,
                           const ReadRecord::Changes &changes, const TrackedFiles &tracked,
                           const std::optional<Searched> &searched = std::nullopt);
    // Whether a language server with the project root of `tracked` as its workspace knows `path`
    // by that name, and takes in a change of it of `type` when told of it (see TrackedFiles).
    static bool announceable(const TrackedFiles &tracked, const QString &path,
                             ModuleChange::Type type);

private:
    WorkspaceFiles files;
    ReadRecord reads;
    ClimbingImports climbing;
    ChangeJournal *journal = nullptr;
};
