#pragma once

#include "app/folderreader.h"

#include <QAbstractItemModel>
#include <QFileSystemWatcher>
#include <QHash>
#include <QThreadPool>

#include <atomic>
#include <memory>

class QAbstractFileIconProvider;

// The file tree's model: the entries of one folder, the root, as the top-level rows, and those of
// the folders below as the tree expands them. It shows them as the toolkit's file-system model
// does by default: its four columns (Name, Size, Type, Date Modified) with the same texts, its
// icons and types from `icons`, its order (FolderReader) and its choice of entries (no hidden
// entries, no special files).
//
// Folders are read on other threads, and a folder's entries come in all at once when it has been
// read, in order: so a folder of 100,000 entries holds the window for moments only, where the
// toolkit's model takes in each batch of entries on the window's thread and sorts the whole folder
// again after it. A folder that takes longer to read first shows, in order, what has been read of
// it after 0.2 s; the rest then comes in between. Until the root has been read there are no rows.
// Types and icons are looked up when a row is first asked for them, which is when the tree shows
// it. Every folder read is watched and read again when it changes; the rows then follow: entries
// that went are removed, new ones inserted in their place, changed ones shown anew. A folder that
// has gone shows none.
class FolderModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    enum Column { name_column, size_column, type_column, time_column, column_count };

    explicit FolderModel(QAbstractFileIconProvider *icons, QObject *parent = nullptr);
    ~FolderModel() override;
    FolderModel(const FolderModel &) = delete;
    FolderModel &operator=(const FolderModel &) = delete;

    // Shows the folder at `path` (native separators or not, relative to the working directory or
    // absolute), dropping everything shown before; its rows come once it has been read.
    void set_root_path(const QString &path);
    // The root, absolute and clean, with "/" separators.
    QString root_path() const;
    // The path of the entry at `index`; for an invalid index, the root's.
    QString file_path(const QModelIndex &index) const;
    // The index of the entry at `path` when it is shown (the folders above it expanded and read);
    // otherwise, and for the root itself, an invalid index.
    QModelIndex index_of(const QString &path) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;

signals:
    // The entries of the folder at `path` have come in, the first time or again after a change.
    void folder_read(const QString &path);

private:
    struct Node;
    using Nodes = std::vector<std::unique_ptr<Node>>;
    struct Difference;

    void read(Node *folder);
    void take(const QString &path, Nodes entries, bool whole);
    void merge(Node *folder, Nodes entries);
    void insert_runs(Node *folder, Nodes &entries, const std::vector<int> &added);
    void remove_runs(Node *folder, const std::vector<int> &removed);
    void relayout(Node *folder, Nodes &entries, const Difference &difference);
    static Difference difference_of(const Nodes &rows, const Nodes &entries);
    void forget(const Node *node);
    void discard(Nodes nodes);
    static void drop_icons(Node *node);
    void folder_changed(const QString &path);
    void refresh_row(Node *folder);

    Node *node_of(const QModelIndex &index) const;
    QModelIndex index_of(const Node *node, int column = 0) const;
    QString path_of(const Node *node) const;
    void describe(const Node *node) const;

    QAbstractFileIconProvider *icons;
    std::unique_ptr<Node> root;
    QHash<QString, Node *> folders; // read or being read, by path
    QFileSystemWatcher watcher;
    std::shared_ptr<std::atomic<bool>> stop; // set when what is being read is no longer wanted
    QThreadPool readers;
};
