#include "analyzer/climbingimports.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

static constexpr qint64 recent_ms = 2000;

ClimbingImports::ClimbingImports(const QString &project_root) : root(QDir::cleanPath(project_root))
{}

bool ClimbingImports::climbs(const QString &text, int depth)
{
    // The keyword "from", then dots, with or without blanks or line continuations before and
    // between them, as Python's tokenizer reads them ("from..import x", "from . . import x").
    static const QRegularExpression relative(
        QStringLiteral("\\bfrom((?:\\s|\\\\)*(?:\\.(?:\\s|\\\\)*)+)"));
    for (auto it = relative.globalMatch(text); it.hasNext();) {
        if (it.next().captured(1).count(QLatin1Char('.')) >= depth + 2)
            return true;
    }
    return false;
}

int ClimbingImports::depth_of(const QString &path) const
{
    const QString prefix = root + QLatin1Char('/');
    if (!path.startsWith(prefix))
        return -1;
    return int(path.mid(prefix.size()).count(QLatin1Char('/')));
}

void ClimbingImports::note_text(const QString &path, const QString &text)
{
    const int depth = depth_of(QDir::cleanPath(path));
    // A text from elsewhere climbs from wherever it is.
    if (depth < 0 ? climbs(text, -1) : climbs(text, depth))
        text_climbs = true;
}

bool ClimbingImports::may_climb()
{
    if (text_climbs || root.isEmpty())
        return true;
    QHash<QString, Module> now;
    QDirIterator it(root, {QStringLiteral("*.py"), QStringLiteral("*.pyi")},
                    QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
    bool climbing = false;
    while (it.hasNext()) {
        const QString path = it.next();
        if (now.size() >= max_modules)
            return true; // too many to look through (or symbolic links that go round)
        const QFileInfo info = it.fileInfo();
        Module module{info.size(), info.lastModified().toMSecsSinceEpoch(),
                      info.metadataChangeTime().toMSecsSinceEpoch(), false};
        // Times this recent may not show a later edit of the same size (whole-second clocks).
        const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
        // A time in the future counts as recent too, as the difference is then negative.
        const bool recent =
            now_ms - module.modified_ms < recent_ms || now_ms - module.changed_ms < recent_ms;
        const auto seen = modules.constFind(path);
        if (!recent && seen != modules.cend() && seen->size == module.size &&
            seen->modified_ms == module.modified_ms && seen->changed_ms == module.changed_ms) {
            module.climbs = seen->climbs;
        } else {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return true;
            module.climbs = climbs(QString::fromUtf8(file.readAll()), depth_of(path));
        }
        // No early exit on a hit, so that the verdicts of the remaining files are kept as well.
        climbing |= module.climbs;
        now.insert(path, module);
    }
    // Replacing the whole map forgets files that are gone; the early returns above leave the
    // previous map in place.
    modules = now;
    return climbing;
}
