#include "analyzer/freshness.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

Freshness::Freshness(WorkspaceFiles configuration, ReadRecord record)
    : files(std::move(configuration)), reads(std::move(record))
{}

Freshness::Decision Freshness::look_again(const QSet<QString> &documents)
{
    const bool configuration_changed = files.refresh_configuration();
    const bool record_known = reads.take_new();
    return decide(configuration_changed, record_known, reads.check(documents),
                  files.project_root());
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

Freshness::Decision Freshness::decide(bool configuration_changed, bool record_known,
                                      const ReadRecord::Changes &changes,
                                      const QString &project_root)
{
    QString reason;
    if (configuration_changed)
        reason = QStringLiteral("the configuration changed");
    if (!record_known)
        reason = QStringLiteral("what it read is not known");
    // Modules of the root that changed, appeared or went are announced; anything else that
    // differs needs a new language server.
    QList<ModuleChange> announced;
#ifdef Q_OS_WIN
    // Under Wine, Pyright's language server at times never answered again once told of a module
    // edited, added or removed (in about one run in three of the tests that do so); there a new
    // language server is the dependable way.
    (void)project_root;
    for (const QStringList *paths : {&changes.files, &changes.added, &changes.removed}) {
        if (!paths->isEmpty() && reason.isEmpty())
            reason = QStringLiteral("%1 changed, appeared or went").arg(paths->first());
    }
#else
    const auto take = [&](const QStringList &paths, ModuleChange::Type type) {
        for (const QString &path : paths) {
            if (announceable(project_root, path))
                announced.append({path, type});
            else if (reason.isEmpty())
                reason = QStringLiteral("%1 changed").arg(path);
        }
    };
    take(changes.files, ModuleChange::Changed);
    take(changes.added, ModuleChange::Created);
    take(changes.removed, ModuleChange::Deleted);
#endif
    // The paths of added and removed modules were looked at too (found absent, or there).
    QSet<QString> listed_paths(changes.added.cbegin(), changes.added.cend());
    listed_paths.unite(QSet<QString>(changes.removed.cbegin(), changes.removed.cend()));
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

bool Freshness::announceable(const QString &project_root, const QString &path)
{
    const QString root = project_root;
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
    return plain && canonical == QDir(root).canonicalPath() + QLatin1Char('/') + relative;
}
