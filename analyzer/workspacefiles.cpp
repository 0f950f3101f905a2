#include "analyzer/workspacefiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

static bool is_configuration(const QString &name)
{
    return name == QLatin1String("pyrightconfig.json") || name == QLatin1String("pyproject.toml");
}

static bool is_source(const QString &name)
{
    return name.endsWith(QLatin1String(".py")) || name.endsWith(QLatin1String(".pyi"));
}

static bool is_skipped_folder(const QString &name)
{
    return name.startsWith(QLatin1Char('.')) || name == QLatin1String("node_modules") ||
           name == QLatin1String("__pycache__");
}

// Hands every file of `folder` (and of the folders below it that are not skipped) that the
// analyzer may read to `add`; false once more than `budget` entries were seen.
template <typename Add>
static bool walk(const QString &folder, int depth, int *budget, const Add &add)
{
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        entries.next();
        if (--*budget < 0)
            return false;
        const QFileInfo info = entries.fileInfo();
        const QString name = info.fileName();
        if (info.isDir()) {
            if (!info.isSymLink() && !is_skipped_folder(name) && depth < 32 &&
                !walk(info.filePath(), depth + 1, budget, add))
                return false;
        } else if (is_source(name) || (depth == 0 && is_configuration(name))) {
            add(info);
        }
    }
    return true;
}

WorkspaceFiles WorkspaceFiles::scan(const QString &root)
{
    WorkspaceFiles look;
    int budget = limit;
    look.m_complete = walk(root, 0, &budget, [&look](const QFileInfo &info) {
        const qint64 modified = info.lastModified().toMSecsSinceEpoch();
        look.m_files.insert(info.filePath(), {modified, info.size()});
    });
    if (!look.m_complete)
        look.m_files.clear();
    return look;
}

WorkspaceFiles::Changes WorkspaceFiles::changes_since(const WorkspaceFiles &before,
                                                      const QString &ignored) const
{
    Changes changes;
    for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
        if (it.key() == ignored)
            continue;
        const auto old = before.m_files.constFind(it.key());
        const bool configuration = is_configuration(QFileInfo(it.key()).fileName());
        if (old == before.m_files.cend()) {
            changes.added_or_removed = true;
            changes.configuration |= configuration;
        } else if (!(old.value() == it.value())) {
            changes.configuration |= configuration;
            changes.changed.append(it.key());
        }
    }
    for (auto it = before.m_files.cbegin(); it != before.m_files.cend(); ++it) {
        if (it.key() != ignored && !m_files.contains(it.key())) {
            changes.added_or_removed = true;
            changes.configuration |= is_configuration(QFileInfo(it.key()).fileName());
        }
    }
    return changes;
}
