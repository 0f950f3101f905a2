#include "app/folderreader.h"

#include <qplatformdefs.h>

#include <QCollator>
#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QMutex>
#include <QStringList>

#include <algorithm>

// How the toolkit's model compares names.
static QCollator name_order()
{
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

// The key that puts `name` where the collator's comparison puts it. In the C locale the collator
// compares the names' characters, with case folded as asked, but its keys are the bytes of the
// names as they stand: there the key is made of the name with case folded. (Those bytes order
// characters by their code points, which differs from the comparison's order of UTF-16 units only
// between characters beyond U+FFFF and those from U+E000 up.)
static QCollatorSortKey key_of(const QCollator &order, const QString &name)
{
    if (order.locale().language() == QLocale::C)
        return order.sortKey(name.toCaseFolded());
    return order.sortKey(name);
}

// Whether the collator's keys order names as its comparison does. Not every system's do (Wine's
// keys follow neither numbers nor letters); there names are compared by the collator itself,
// which costs more for a large folder.
static bool keys_order_as_compared()
{
    static const bool agree = [] {
        const QCollator order = name_order();
        const QStringList names = {QStringLiteral("a10"),        QStringLiteral("a2"),
                                   QStringLiteral("f_001.py"),   QStringLiteral("f_000.py"),
                                   QStringLiteral("f_000_b.py"), QStringLiteral("Readme"),
                                   QStringLiteral("b"),          QStringLiteral("A")};
        for (const QString &a : names) {
            for (const QString &b : names) {
                const int by_keys = key_of(order, a).compare(key_of(order, b));
                const int compared = order.compare(a, b);
                if ((by_keys < 0) != (compared < 0) || (by_keys > 0) != (compared > 0))
                    return false;
            }
        }
        return true;
    }();
    return agree;
}

static FolderReader::Entry entry_from(const QCollator &order, const QFileInfo &info)
{
    FolderReader::Entry entry{info.fileName(), info, key_of(order, info.fileName()), info.isDir()};
#ifdef Q_OS_UNIX
    // The file information gives the time as local time, and the conversion asks the system for
    // the time zone's file each time: more than reading the entry itself costs. The system's own
    // record serves, read once.
    QT_STATBUF status;
    if (QT_STAT(QFile::encodeName(info.filePath()).constData(), &status) == 0) {
        entry.size = status.st_size;
        entry.modified = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    }
#else
    entry.size = info.size();
    entry.modified = info.lastModified().toMSecsSinceEpoch();
#endif
    return entry;
}

FolderReader::Listing FolderReader::read(const QString &folder, const std::atomic<bool> &stop,
                                         int early_ms, const std::function<void(Listing)> &early)
{
    const QCollator order = name_order();
    Listing entries;
    QElapsedTimer reading;
    reading.start();
    bool told = !early;
    QDirIterator found(folder,
                       QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (found.hasNext() && !stop.load(std::memory_order_relaxed)) {
        // The iterator tells each entry's type as it lists it; what else the tree shows of an
        // entry is read when its row is shown.
        const QFileInfo info = found.nextFileInfo();
        // What is neither a folder nor a regular file (a device, a socket, a broken link) counts
        // as a system file, and those and hidden entries the tree leaves out.
        if (!info.isHidden() && (info.isDir() || info.isFile()))
            entries.push_back(entry_from(order, info));
        if (!told && reading.elapsed() >= early_ms && found.hasNext()) {
            told = true;
            Listing so_far = entries;
            std::sort(so_far.begin(), so_far.end(), &FolderReader::before);
            early(std::move(so_far));
        }
    }
    std::sort(entries.begin(), entries.end(), &FolderReader::before);
    return entries;
}

FolderReader::Entry FolderReader::entry_of(const QString &path)
{
    Entry entry = entry_from(name_order(), QFileInfo(path));
    entry.name = path;
    return entry;
}

bool FolderReader::before(const Entry &a, const Entry &b)
{
    return compare(a, b) < 0;
}

int FolderReader::compare(const Entry &a, const Entry &b)
{
    if (a.is_dir != b.is_dir)
        return a.is_dir ? -1 : 1;
    int order = 0;
    if (keys_order_as_compared()) {
        order = a.key.compare(b.key);
    } else {
        // One collator for every reading thread: it is not made to be shared, so in turns.
        static const QCollator collator = name_order();
        static QMutex turns;
        const QMutexLocker lock(&turns);
        order = collator.compare(a.name, b.name);
    }
    if (order != 0)
        return order;
    return a.name.compare(b.name); // names that read alike ("Readme", "README") in a fixed order
}

bool FolderReader::alike(const Entry &a, const Entry &b)
{
    return a.modified == b.modified && a.size == b.size && a.info.isFile() == b.info.isFile() &&
           a.info.isSymLink() == b.info.isSymLink();
}
