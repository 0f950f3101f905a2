#include "app/foldermodel.h"

#include <QAbstractFileIconProvider>
#include <QDir>
#include <QIcon>
#include <QLocale>
#include <QMimeData>
#include <QPixmap>
#include <QUrl>

#include <algorithm>

// Beyond this many runs of rows that come or go at once, a folder's rows change all at once: each
// run is a change of its own to the views, which costs them about as much as all rows anew.
static constexpr int most_runs = 64;

// Readers at work at once: the root and a folder expanded meanwhile, while the other core stays
// with the window on a small machine.
static constexpr int reader_threads = 2;

// A folder whose reading takes longer than this shows what has been read of it meanwhile; the rest
// comes in, in its place, once all of it has been read.
static constexpr int first_rows_ms = 200;

struct FolderModel::Node
{
    Node(FolderReader::Entry entry, Node *parent) : entry(std::move(entry)), parent(parent) {}

    FolderReader::Entry entry;
    Node *parent;
    Nodes children;          // in the tree's order
    bool read = false;       // its entries have come in
    bool reading = false;    // a reader is at it
    bool read_again = false; // it changed while it was being read
    bool gone = false;       // it is no longer in its folder
    // Looked up when the row is first shown.
    mutable bool described = false;
    mutable QIcon icon;
    mutable QString type;
};

// Runs of consecutive numbers in `numbers` (ascending), as first and last.
static std::vector<std::pair<int, int>> runs_of(const std::vector<int> &numbers)
{
    std::vector<std::pair<int, int>> runs;
    for (const int number : numbers) {
        if (!runs.empty() && runs.back().second + 1 == number)
            runs.back().second = number;
        else
            runs.emplace_back(number, number);
    }
    return runs;
}

FolderModel::FolderModel(QAbstractFileIconProvider *icons, QObject *parent)
    : QAbstractItemModel(parent), icons(icons), stop(std::make_shared<std::atomic<bool>>(false))
{
    readers.setMaxThreadCount(reader_threads);
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, &FolderModel::folder_changed);
}

FolderModel::~FolderModel()
{
    // No reader may still post its result here once the model is gone.
    stop->store(true);
    readers.waitForDone();
}

void FolderModel::set_root_path(const QString &path)
{
    const QString absolute = QDir::cleanPath(QDir(QDir::fromNativeSeparators(path)).absolutePath());
    beginResetModel();
    stop->store(true);
    stop = std::make_shared<std::atomic<bool>>(false);
    const QStringList watched = watcher.directories();
    if (!watched.isEmpty())
        watcher.removePaths(watched);
    folders.clear();
    Nodes gone;
    if (root)
        gone.push_back(std::move(root));
    root = std::make_unique<Node>(FolderReader::entry_of(absolute), nullptr);
    endResetModel();
    discard(std::move(gone));
    read(root.get());
}

// Nodes that have left the model are freed on a reader's thread, as a large folder's take a tenth
// of a second to free. The icons, which belong to this thread, go first.
void FolderModel::discard(Nodes nodes)
{
    if (nodes.empty())
        return;
    for (const auto &node : nodes) {
        if (node)
            drop_icons(node.get());
    }
    readers.start([held = std::make_shared<Nodes>(std::move(nodes))]() mutable { held.reset(); });
}

void FolderModel::drop_icons(Node *node)
{
    node->icon = QIcon();
    for (const auto &child : node->children)
        drop_icons(child.get());
}

QString FolderModel::root_path() const
{
    return root ? root->entry.name : QString();
}

QString FolderModel::file_path(const QModelIndex &index) const
{
    const Node *node = node_of(index);
    return node ? path_of(node) : QString();
}

QModelIndex FolderModel::index_of(const QString &path) const
{
    if (!root)
        return {};
    const QString wanted = QDir::cleanPath(QDir::fromNativeSeparators(path));
    const QString relative = QDir(root->entry.name).relativeFilePath(wanted);
    if (relative == QLatin1String("..") || relative.startsWith(QLatin1String("../")) ||
        QDir::isAbsolutePath(relative))
        return {}; // outside the root
    const Node *node = root.get();
    for (const QString &name : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const auto found = std::find_if(
            node->children.cbegin(), node->children.cend(),
            [&name](const std::unique_ptr<Node> &child) { return child->entry.name == name; });
        if (found == node->children.cend())
            return {};
        node = found->get();
    }
    return index_of(node);
}

FolderModel::Node *FolderModel::node_of(const QModelIndex &index) const
{
    if (!index.isValid())
        return root.get();
    return static_cast<Node *>(index.internalPointer());
}

QModelIndex FolderModel::index_of(const Node *node, int column) const
{
    if (!node || !node->parent)
        return {};
    const auto &siblings = node->parent->children;
    const auto at = std::lower_bound(siblings.cbegin(), siblings.cend(), node,
                                     [](const std::unique_ptr<Node> &sibling, const Node *wanted) {
                                         return FolderReader::before(sibling->entry, wanted->entry);
                                     });
    return createIndex(int(at - siblings.cbegin()), column, const_cast<Node *>(node));
}

QString FolderModel::path_of(const Node *node) const
{
    if (!node->parent)
        return node->entry.name;
    const QString above = path_of(node->parent);
    return above.endsWith(QLatin1Char('/')) ? above + node->entry.name
                                            : above + QLatin1Char('/') + node->entry.name;
}

QModelIndex FolderModel::index(int row, int column, const QModelIndex &parent) const
{
    const Node *folder = node_of(parent);
    if (!folder || parent.column() > 0 || row < 0 || column < 0 || column >= column_count ||
        row >= int(folder->children.size()))
        return {};
    return createIndex(row, column, folder->children[std::size_t(row)].get());
}

QModelIndex FolderModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    return index_of(node_of(child)->parent);
}

int FolderModel::rowCount(const QModelIndex &parent) const
{
    const Node *folder = node_of(parent);
    if (!folder || parent.column() > 0)
        return 0;
    return int(folder->children.size());
}

int FolderModel::columnCount(const QModelIndex &parent) const
{
    return parent.column() > 0 ? 0 : column_count;
}

bool FolderModel::hasChildren(const QModelIndex &parent) const
{
    // As the toolkit's model does: every folder may be expanded, also before it has been read.
    const Node *folder = node_of(parent);
    return folder && parent.column() <= 0 && (!parent.isValid() || folder->entry.is_dir);
}

bool FolderModel::canFetchMore(const QModelIndex &parent) const
{
    const Node *folder = node_of(parent);
    return parent.isValid() && folder->entry.is_dir && !folder->read && !folder->reading;
}

void FolderModel::fetchMore(const QModelIndex &parent)
{
    if (canFetchMore(parent))
        read(node_of(parent));
}

void FolderModel::describe(const Node *node) const
{
    if (node->described)
        return;
    node->described = true;
    node->icon = icons->icon(node->entry.info);
    if (node->icon.isNull())
        node->icon = icons->icon(node->entry.is_dir ? QAbstractFileIconProvider::Folder
                                                    : QAbstractFileIconProvider::File);
    node->type = icons->type(node->entry.info);
}

QVariant FolderModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.model() != this)
        return {};
    const Node *node = node_of(index);
    const FolderReader::Entry &entry = node->entry;
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        switch (index.column()) {
        case name_column:
            return entry.name;
        case size_column:
            return entry.is_dir ? QString()
                                : QLocale::system().formattedDataSize(entry.info.size());
        case type_column:
            describe(node);
            return node->type;
        case time_column:
            return QLocale::system().toString(entry.info.lastModified(), QLocale::ShortFormat);
        default:
            return {};
        }
    case Qt::DecorationRole:
        if (index.column() != name_column)
            return {};
        describe(node);
        return node->icon;
    case Qt::TextAlignmentRole:
        if (index.column() == size_column)
            return QVariant(Qt::AlignTrailing | Qt::AlignVCenter);
        return {};
    default:
        return {};
    }
}

QVariant FolderModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return QAbstractItemModel::headerData(section, orientation, role);
    switch (role) {
    case Qt::DisplayRole: {
        static const QStringList names = {QStringLiteral("Name"), QStringLiteral("Size"),
                                          QStringLiteral("Type"), QStringLiteral("Date Modified")};
        return section >= 0 && section < column_count ? QVariant(names.at(section)) : QVariant();
    }
    case Qt::DecorationRole: {
        // A blank icon before "Name", so that the header's text starts where the names do.
        if (section != name_column)
            return {};
        QPixmap blank(16, 1);
        blank.fill(Qt::transparent);
        return QIcon(blank);
    }
    case Qt::TextAlignmentRole:
        return QVariant(Qt::AlignLeft);
    default:
        return QAbstractItemModel::headerData(section, orientation, role);
    }
}

Qt::ItemFlags FolderModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags flags = QAbstractItemModel::flags(index);
    if (!index.isValid())
        return flags;
    flags |= Qt::ItemIsDragEnabled;
    if (!node_of(index)->entry.is_dir)
        flags |= Qt::ItemNeverHasChildren;
    return flags;
}

QStringList FolderModel::mimeTypes() const
{
    return {QStringLiteral("text/uri-list")};
}

QMimeData *FolderModel::mimeData(const QModelIndexList &indexes) const
{
    QList<QUrl> urls;
    for (const QModelIndex &index : indexes) {
        if (index.column() == name_column)
            urls.append(QUrl::fromLocalFile(file_path(index)));
    }
    auto *data = new QMimeData;
    data->setUrls(urls);
    return data;
}

// Has a reader read `folder` and hand its entries to take(), unless the model has moved on to
// another root by then.
void FolderModel::read(Node *folder)
{
    folder->reading = true;
    const QString path = path_of(folder);
    folders.insert(path, folder);
    if (!watcher.directories().contains(path))
        watcher.addPath(path);
    const std::shared_ptr<std::atomic<bool>> unwanted = stop;
    readers.start([this, path, unwanted] {
        // The nodes are made here too: for a large folder, that is much of the work.
        const auto hand_over = [this, path, unwanted](FolderReader::Listing listing, bool whole) {
            if (unwanted->load())
                return;
            auto entries = std::make_shared<Nodes>();
            entries->reserve(listing.size());
            for (FolderReader::Entry &entry : listing)
                entries->push_back(std::make_unique<Node>(std::move(entry), nullptr));
            QMetaObject::invokeMethod(
                this,
                [this, path, unwanted, entries, whole] {
                    if (unwanted->load())
                        discard(std::move(*entries));
                    else
                        take(path, std::move(*entries), whole);
                },
                Qt::QueuedConnection);
        };
        hand_over(FolderReader::read(path, *unwanted, first_rows_ms,
                                     [&hand_over](FolderReader::Listing early) {
                                         hand_over(std::move(early), false);
                                     }),
                  true);
    });
}

// Takes a reading of the folder at `path`: the whole folder, or what a reader had of it after a
// while, which only a folder that shows nothing yet takes.
void FolderModel::take(const QString &path, Nodes entries, bool whole)
{
    Node *folder = folders.value(path);
    if (!folder || (!whole && (folder->read || !folder->children.empty()))) {
        discard(std::move(entries)); // gone meanwhile, or shown already
        return;
    }
    for (const auto &entry : entries)
        entry->parent = folder;
    merge(folder, std::move(entries));
    if (!whole)
        return;
    folder->reading = false;
    folder->read = true;
    refresh_row(folder);
    emit folder_read(path);
    if (folder->read_again) {
        folder->read_again = false;
        read(folder);
    }
}

// A change inside a folder changes the folder itself (its time), which its row in the folder
// above shows: that folder is not told, so the row is brought up to date as the folder is read.
void FolderModel::refresh_row(Node *folder)
{
    if (folder == root.get() || folder->gone)
        return;
    FolderReader::Entry fresh = FolderReader::entry_of(path_of(folder));
    if (!fresh.is_dir || FolderReader::alike(folder->entry, fresh))
        return;
    fresh.name = folder->entry.name; // the same name, in the order of its folder
    fresh.key = folder->entry.key;
    folder->entry = std::move(fresh);
    folder->described = false;
    emit dataChanged(index_of(folder), index_of(folder, time_column));
}

void FolderModel::folder_changed(const QString &path)
{
    Node *folder = folders.value(path);
    if (!folder)
        return;
    if (folder->reading)
        folder->read_again = true;
    else
        read(folder);
}

// How a new reading of a folder differs from its rows, both in the tree's order.
struct FolderModel::Difference
{
    std::vector<int> removed; // rows now
    std::vector<int> added;   // positions in the reading, which are the rows they get
    std::vector<std::pair<int, int>> changed; // rows now, and positions in the reading
};

FolderModel::Difference FolderModel::difference_of(const Nodes &rows, const Nodes &entries)
{
    Difference difference;
    std::size_t row = 0;
    std::size_t next = 0;
    while (row < rows.size() || next < entries.size()) {
        const int order = row == rows.size() ? 1
                          : next == entries.size()
                              ? -1
                              : FolderReader::compare(rows[row]->entry, entries[next]->entry);
        if (order < 0) {
            difference.removed.push_back(int(row++));
        } else if (order > 0) {
            difference.added.push_back(int(next++));
        } else {
            if (!FolderReader::alike(rows[row]->entry, entries[next]->entry))
                difference.changed.emplace_back(int(row), int(next));
            ++row;
            ++next;
        }
    }
    return difference;
}

// Brings the rows of `folder` to `entries`, a new reading of it: entries alike in both keep their
// rows (and what is expanded below them), changed ones are shown anew, the others go or come.
void FolderModel::merge(Node *folder, Nodes entries)
{
    const Difference difference = difference_of(folder->children, entries);
    const Nodes &children = folder->children;
    for (const auto &[now, at] : difference.changed) {
        Node &node = *children[std::size_t(now)];
        node.entry = std::move(entries[std::size_t(at)]->entry);
        node.described = false;
    }
    if (runs_of(difference.removed).size() + runs_of(difference.added).size() >
        std::size_t(most_runs)) {
        relayout(folder, entries, difference);
    } else {
        if (!difference.changed.empty())
            emit dataChanged(
                index_of(children[std::size_t(difference.changed.front().first)].get()),
                index_of(children[std::size_t(difference.changed.back().first)].get(),
                         time_column));
        remove_runs(folder, difference.removed);
        insert_runs(folder, entries, difference.added);
    }
    discard(std::move(entries)); // the new readings of entries that were kept
}

// All of the folder's rows change at once, for changes too scattered to tell one by one (most of a
// large folder replaced): the views lay the rows out anew, and what they hold on to (the current
// row, the selection, what is expanded) stays with its entry where that entry stays.
void FolderModel::relayout(Node *folder, Nodes &entries, const Difference &difference)
{
    emit layoutAboutToBeChanged();
    Nodes &children = folder->children;
    for (const int row : difference.removed)
        children[std::size_t(row)]->gone = true;
    Nodes rows;
    rows.reserve(entries.size());
    auto kept = children.begin();
    auto added = difference.added.cbegin();
    for (std::size_t at = 0; at < entries.size(); ++at) {
        while (kept != children.end() && (*kept)->gone)
            ++kept;
        if (added != difference.added.cend() && std::size_t(*added) == at) {
            entries[at]->parent = folder;
            rows.push_back(std::move(entries[at]));
            ++added;
        } else {
            rows.push_back(std::move(*kept++));
        }
    }
    Nodes gone;
    for (auto &row : children) {
        if (row) {
            forget(row.get());
            gone.push_back(std::move(row));
        }
    }
    children = std::move(rows);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex &index : before) {
        const Node *node = node_of(index);
        const Node *below = node;
        while (below->parent && below->parent != folder)
            below = below->parent;
        after.append(below->parent == folder && below->gone ? QModelIndex()
                                                            : index_of(node, index.column()));
    }
    changePersistentIndexList(before, after);
    emit layoutChanged();
    discard(std::move(gone));
}

void FolderModel::remove_runs(Node *folder, const std::vector<int> &removed)
{
    const QModelIndex parent = index_of(folder);
    Nodes &children = folder->children;
    const auto runs = runs_of(removed);
    for (auto run = runs.crbegin(); run != runs.crend(); ++run) {
        beginRemoveRows(parent, run->first, run->second);
        const auto first = children.begin() + run->first;
        const auto last = children.begin() + run->second + 1;
        Nodes gone(std::make_move_iterator(first), std::make_move_iterator(last));
        children.erase(first, last);
        for (const auto &node : gone)
            forget(node.get());
        endRemoveRows();
        discard(std::move(gone));
    }
}

void FolderModel::insert_runs(Node *folder, Nodes &entries, const std::vector<int> &added)
{
    const QModelIndex parent = index_of(folder);
    Nodes &children = folder->children;
    for (const auto &[first, last] : runs_of(added)) {
        beginInsertRows(parent, first, last);
        children.insert(children.begin() + first, std::make_move_iterator(entries.begin() + first),
                        std::make_move_iterator(entries.begin() + last + 1));
        endInsertRows();
    }
}

// `node` and everything below it are about to go: no longer read, watched or waited for.
void FolderModel::forget(const Node *node)
{
    if (!node->entry.is_dir || (!node->read && !node->reading))
        return;
    for (const auto &child : node->children)
        forget(child.get());
    const QString path = path_of(node);
    folders.remove(path);
    watcher.removePath(path);
}
