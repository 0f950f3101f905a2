#pragma once

#include <QCollatorSortKey>
#include <QFileInfo>
#include <QString>

#include <atomic>
#include <functional>
#include <vector>

// Reads a folder for the file tree, on whichever thread calls it, and gives its entries as the
// toolkit's file-system model shows them by default: folders and regular files, links to them
// included; no hidden entries, no special files, no broken links. Each comes with its file
// information, read in full, and the entries are sorted as that model sorts them: folders first,
// then names compared as people read them (numbers by their value, case ignored) in the default
// locale. The comparison is done once per name, by a sort key, so that sorting a large folder and
// merging a new reading of it into an old one cost little.
class FolderReader
{
public:
    struct Entry
    {
        QString name;
        QFileInfo info;
        QCollatorSortKey key;
        bool is_dir = false;
        // Its size and when it last changed, as the system gives them, for telling an entry
        // that changed.
        qint64 size = 0;
        qint64 modified = 0;
    };
    using Listing = std::vector<Entry>;

    // The entries of `folder` in the tree's order; none when it cannot be read. Ends early, with
    // what it has, once `stop` is set. When reading takes longer than `early_ms`, `early` is
    // called once meanwhile with the entries read so far, in the tree's order, so that they can be
    // shown before the rest.
    static Listing read(const QString &folder, const std::atomic<bool> &stop, int early_ms = -1,
                        const std::function<void(Listing)> &early = {});

    // An entry standing for `path` itself (the tree's root), outside any order.
    static Entry entry_of(const QString &path);

    // Whether `a` comes before `b` in the tree. Two entries of one folder that neither comes
    // before are the same entry.
    static bool before(const Entry &a, const Entry &b);
    // The same as a comparison: negative when `a` comes first, positive when `b` does, zero for
    // the same entry.
    static int compare(const Entry &a, const Entry &b);
    // Whether two readings of the same entry show it alike: nothing the tree shows has changed.
    static bool alike(const Entry &a, const Entry &b);
};
