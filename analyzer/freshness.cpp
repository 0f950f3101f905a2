#include "analyzer/freshness.h"

#include "analyzer/changejournal.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#ifdef Q_OS_WIN
static constexpr Qt::CaseSensitivity path_case = Qt::CaseInsensitive;
#else
static constexpr Qt::CaseSensitivity path_case = Qt::CaseSensitive;
#endif

// `path`, and the path it leads to where that differs.
static QStringList forms_of(const QString &path)
{
    QStringList forms{QDir::cleanPath(path)};
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (!canonical.isEmpty() && canonical.compare(forms.first(), path_case) != 0)
        forms.append(canonical);
    return forms;
}

// The name in `folder` on the way to `path`, when `path` is below it.
static QString next_name_towards(const QString &folder, const QString &path)
{
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    if (path.size() <= prefix.size() || !path.startsWith(prefix, path_case))
        return {};
    return path.mid(prefix.size()).section(QLatin1Char('/'), 0, 0);
}

// Whether `path` is below `folder`, as given or through symbolic links.
static bool is_above(const QString &folder, const QString &path)
{
    for (const QString &above : forms_of(folder)) {
        for (const QString &below : forms_of(path)) {
            if (!next_name_towards(above, below).isEmpty())
                return true;
        }
    }
    return false;
}

Freshness::Freshness(WorkspaceFiles configuration, ReadRecord record)
    : files(std::move(configuration)), reads(std::move(record)), climbing(files.project_root())
{}

Freshness::Decision Freshness::look_again(const QSet<QString> &documents)
{
    const bool configuration_changed = files.refresh_configuration();
    const bool record_known = reads.take_new();
    if (journal) {
        for (const QString &folder : reads.folders_taken_in())
            journal->watch(folder);
        journal->take_changed();
    }
    const ReadRecord::Changes changes = reads.check(documents, journal);
    // A configuration of Pyright's may add folders to search that are known only to it. The
    // root's modules are looked through only for names that came or went above the root.
    std::optional<Searched> searched;
    if (reads.search_paths() && !files.configures_pyright()) {
        searched = Searched{QStringList{files.project_root()} + *reads.search_paths(), true};
        const auto above_root = [this](const QString &path) {
            return is_above(QFileInfo(path).path(), files.project_root());
        };
        if (std::any_of(changes.added.cbegin(), changes.added.cend(), above_root) ||
            std::any_of(changes.removed.cbegin(), changes.removed.cend(), above_root))
            searched->above_root = climbing.may_climb();
    }
    return decide(configuration_changed, record_known, changes, files.tracked_files(), searched);
}

void Freshness::accept(const QList<ModuleChange> &announced)
{
    QSet<QString> folders;
    for (const ModuleChange &change : announced) {
        reads.accept(change.path);
        if (change.type != ModuleChange::Changed)
            folders.insert(QFileInfo(change.path).path());
    }
    for (const QString &folder : std::as_const(folders))
        reads.accept_listing(folder);
}

static QString stem_of(const QString &name)
{
    return name.section(QLatin1Char('.'), 0, 0);
}

// Whether a name that appeared in a folder's listing, or went from it, can change no answer. The
// folder is above the project root, where Pyright looks only for the name on the way to the root
// (it lists the root's parent to see that the root is there, and looks there for a native module
// of the root's name), and no relative import reaches it. It is outside every other folder that
// imports are looked for in and above none of them, so that no import, absolute or relative,
// reaches it from there; and the name (to its first dot) is not the one on the way to the root.
static bool no_import_looks_for(const QString &path, const QString &project_root,
                                const Freshness::Searched &searched)
{
    const QFileInfo info(path);
    if (searched.above_root || !is_above(info.path(), project_root))
        return false;
    const QString stem = stem_of(info.fileName());
    for (const QString &folder : forms_of(info.path())) {
        for (const QString &search_root : searched.roots) {
            for (const QString &root : forms_of(search_root)) {
                if (folder.compare(root, path_case) == 0 ||
                    !next_name_towards(root, folder).isEmpty())
                    return false; // the folder is searched
                const QString next = next_name_towards(folder, root);
                if (next.isEmpty())
                    continue;
                if (!is_above(project_root, root) &&
                    root.compare(QDir::cleanPath(project_root), path_case) != 0)
                    return false; // above another search root, which relative imports climb from
                if (stem_of(next).compare(stem, Qt::CaseInsensitive) == 0)
                    return false;
            }
        }
    }
    return true;
}

// Modules of the root that changed, appeared or went, to be announced where the language server
// takes such news in; the first of them it does not, as the reason for a new one.
static QList<Freshness::ModuleChange> announced_of(const QStringList &files,
                                                   const QStringList &added,
                                                   const QStringList &removed,
                                                   const TrackedFiles &tracked, QString *reason)
{
    QList<Freshness::ModuleChange> announced;
#ifdef Q_OS_WIN
    // Under Wine, Pyright's language server at times never answered again once told of a module
    // edited, added or removed (in about one run in three of the tests that do so); there a new
    // language server is the dependable way.
    (void)tracked;
    for (const QStringList *paths : {&files, &added, &removed}) {
        if (!paths->isEmpty() && reason->isEmpty())
            *reason = QStringLiteral("%1 changed, appeared or went").arg(paths->first());
    }
#else
    using Type = Freshness::ModuleChange::Type;
    const auto take = [&](const QStringList &paths, Type type) {
        for (const QString &path : paths) {
            if (Freshness::announceable(tracked, path, type))
                announced.append({path, type});
            else if (reason->isEmpty())
                *reason = QStringLiteral("%1 changed").arg(path);
        }
    };
    take(files, Type::Changed);
    take(added, Type::Created);
    take(removed, Type::Deleted);
#endif
    return announced;
}

Freshness::Decision Freshness::decide(bool configuration_changed, bool record_known,
                                      const ReadRecord::Changes &changes,
                                      const TrackedFiles &tracked,
                                      const std::optional<Searched> &searched)
{
    QString reason;
    if (configuration_changed)
        reason = QStringLiteral("the configuration changed");
    if (!record_known)
        reason = QStringLiteral("what it read is not known");
    // The interpreter's account of its search paths and version was taken once, when the server
    // started; a new one asks again.
    if (reason.isEmpty() && !changes.environment.isEmpty())
        reason = QStringLiteral("what the interpreter's answers depend on changed: %1")
                     .arg(changes.environment.first());
    // Names in folders that no import looks into are what the language server never looked for.
    const auto looked_for = [&](QStringList paths) {
        if (searched) {
            paths.removeIf([&](const QString &path) {
                return no_import_looks_for(path, tracked.project_root(), *searched);
            });
        }
        return paths;
    };
    const QStringList added = looked_for(changes.added);
    const QStringList removed = looked_for(changes.removed);
    const QList<ModuleChange> announced =
        announced_of(changes.files, added, removed, tracked, &reason);
    // The paths of added and removed modules were looked at too (found absent, or there); a name
    // that no import looks for but whose path was looked at is among the others only.
    QSet<QString> listed_paths(added.cbegin(), added.cend());
    listed_paths.unite(QSet<QString>(removed.cbegin(), removed.cend()));
    for (const QString &path : changes.others) {
        if (reason.isEmpty() && !listed_paths.contains(path))
            reason = QStringLiteral("%1 appeared, went or changed").arg(path);
    }
    Decision decision;
    if (!reason.isEmpty()) {
        decision.kind = Decision::NewServer;
        decision.reason = reason;
    } else if (!announced.isEmpty()) {
        decision.kind = Decision::Announce;
        decision.modules = announced;
    }
    return decision;
}

bool Freshness::announceable(const TrackedFiles &tracked, const QString &path,
                             ModuleChange::Type type)
{
    const QString &root = tracked.project_root();
    if (!path.startsWith(root + QLatin1Char('/')) ||
        !(path.endsWith(QLatin1String(".py")) || path.endsWith(QLatin1String(".pyi"))))
        return false;
    const QString relative = path.mid(root.size() + 1);
    const QStringList parts = relative.split(QLatin1Char('/'));
    const bool plain = std::none_of(parts.cbegin(), parts.cend(), [](const QString &part) {
        return part.startsWith(QLatin1Char('.')) || part == QLatin1String("node_modules") ||
               part == QLatin1String("__pycache__") || part == QLatin1String("site-packages");
    });
    // A module that has gone is known by its folder's name for it.
    const QFileInfo info(path);
    const QString canonical = info.exists() ? info.canonicalFilePath()
                                            : QFileInfo(info.path()).canonicalFilePath() +
                                                  QLatin1Char('/') + info.fileName();
    // and one the language server takes in when told of it.
    const TrackedFiles::Change change = type == ModuleChange::Changed
                                            ? TrackedFiles::Change::Content
                                            : TrackedFiles::Change::Presence;
    return plain && canonical == QDir(root).canonicalPath() + QLatin1Char('/') + relative &&
           tracked.takes(path, change);
}
