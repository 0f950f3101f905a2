#include "analyzer/readrecord.h"

#include "analyzer/analyzerlog.h"
#include "analyzer/changejournal.h"
#include "analyzer/regularfile.h"
#include "common/analysisprotocol.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <iterator>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <sys/stat.h>
#endif

ReadRecord::ReadRecord(QString log) : log_file(std::move(log)) {}

// The preloaded module, read-hook.js, is carried in the program as a resource.
static QByteArray hook()
{
    QFile script(QStringLiteral(":/analyzer/read-hook.js"));
    return script.open(QIODevice::ReadOnly) ? script.readAll() : QByteArray();
}

QString ReadRecord::unwritable_reason(const QByteArray &error_output)
{
    static const QByteArray mark = "quillmere read hook: ";
    const qsizetype at = error_output.lastIndexOf(mark);
    if (at < 0)
        return QStringLiteral("the record of what it read could not be written");
    const qsizetype end = error_output.indexOf('\n', at);
    return QString::fromUtf8(
        error_output.mid(at + mark.size(), end < 0 ? -1 : end - at - mark.size()));
}

QString ReadRecord::hook_script()
{
    return QString::fromUtf8(hook());
}

QString ReadRecord::write_hook(const QString &folder)
{
    const QByteArray script = hook();
    QString path = QDir(folder).filePath(QStringLiteral("read-hook.js"));
    QFile file(path);
    if (script.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(script) != script.size())
        return {};
    return path;
}

// Times this close to the look may not tell a later edit of the same size: some file systems keep
// whole seconds (FAT two). Such a file's identity carries its content's digest too.
static constexpr qint64 racy_ns = qint64(2) * 1000 * 1000 * 1000;

static bool racy(qint64 modified_ns, qint64 changed_ns)
{
    const qint64 now_ns = QDateTime::currentMSecsSinceEpoch() * 1000 * 1000;
    return now_ns - modified_ns < racy_ns || now_ns - changed_ns < racy_ns;
}

// Of a regular file only, read so that nothing blocks (a FIFO put in its place).
static QString digest_of_content(const QString &path)
{
    const std::optional<QByteArray> digest = RegularFile::sha1(path);
    if (!digest)
        return {};
    return QStringLiteral(" sha1:") + QString::fromLatin1(digest->toHex());
}

static const QLatin1String digest_mark(" sha1:");

static QString without_digest(const QString &identity)
{
    const qsizetype at = identity.indexOf(digest_mark);
    return at < 0 ? identity : identity.left(at);
}

// Whether two notes of one path are of the same version of it: the same identity, and the same
// content where both carry its digest (a file noted while recent carries it, the same file noted
// later does not).
static bool same_version(const QString &one, const QString &other)
{
    if (without_digest(one) != without_digest(other))
        return false;
    const qsizetype one_digest = one.indexOf(digest_mark);
    const qsizetype other_digest = other.indexOf(digest_mark);
    return one_digest < 0 || other_digest < 0 || one.mid(one_digest) == other.mid(other_digest);
}

// Whether `path` still holds what `noted` says of it: the same identity and, where the note has
// it, the same content; for a folder noted by its names, the same names.
static bool still_as_noted(const QString &noted, const QString &path)
{
    if (noted.startsWith(QLatin1String("names ")))
        return ReadRecord::names_of(path) == noted;
    const QString now = ReadRecord::identity_of(path);
    if (without_digest(now) != without_digest(noted))
        return false;
    const qsizetype noted_digest = noted.indexOf(digest_mark);
    if (noted_digest < 0)
        return true;
    // A file still recent carries its digest already.
    const qsizetype now_digest = now.indexOf(digest_mark);
    const QString content = now_digest < 0 ? digest_of_content(path) : now.mid(now_digest);
    return content == noted.mid(noted_digest);
}

#ifdef Q_OS_WIN
// Node.js (libuv) gives a file's times in nanoseconds since 1970 from the file time, which counts
// 100 ns since 1601.
static QString nanoseconds_of(const LARGE_INTEGER &file_time)
{
    constexpr qint64 from_1601_to_1970 = 116444736000000000;
    return QString::number((file_time.QuadPart - from_1601_to_1970) * 100);
}
#endif

QString ReadRecord::identity_of(const QString &path)
{
#ifdef Q_OS_WIN
    // What Node.js's stat finds: the file index, the size, the last write and change times.
    const HANDLE file =
        CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                    FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return QStringLiteral("absent");
    BY_HANDLE_FILE_INFORMATION found = {};
    FILE_BASIC_INFO times = {};
    const bool known = GetFileInformationByHandle(file, &found) &&
                       GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof(times));
    CloseHandle(file);
    if (!known)
        return QStringLiteral("absent");
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return QStringLiteral("dir");
    const quint64 index = (quint64(found.nFileIndexHigh) << 32) | found.nFileIndexLow;
    const quint64 size = (quint64(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    const QString modified = nanoseconds_of(times.LastWriteTime);
    const QString changed = nanoseconds_of(times.ChangeTime);
    const QString identity =
        QStringLiteral("file %1 %2 %3 %4")
            .arg(QString::number(index), QString::number(size), modified, changed);
    return racy(modified.toLongLong(), changed.toLongLong()) ? identity + digest_of_content(path)
                                                             : identity;
#else
    struct stat found = {};
    if (::stat(QFile::encodeName(path).constData(), &found) != 0)
        return QStringLiteral("absent");
    if (S_ISDIR(found.st_mode))
        return QStringLiteral("dir");
    // A FIFO, a device or a socket holds nothing that can be read without waiting.
    if (!S_ISREG(found.st_mode))
        return QStringLiteral("other");
    const auto nanoseconds = [](const struct timespec &time) {
        return qint64(time.tv_sec) * 1000000000 + qint64(time.tv_nsec);
    };
    const qint64 modified = nanoseconds(found.st_mtim);
    const qint64 changed = nanoseconds(found.st_ctim);
    const QString identity =
        QStringLiteral("file %1 %2 %3 %4")
            .arg(QString::number(quint64(found.st_ino)), QString::number(qint64(found.st_size)),
                 QString::number(modified), QString::number(changed));
    return racy(modified, changed) ? identity + digest_of_content(path) : identity;
#endif
}

// Whether `name`, in a folder's listing, is one an import can find or one that changes how one is
// found, as the preloaded module decides it: a name without a dot or a module's file whose stem
// (up to the first dot, less a stub package's "-stubs") an import can spell (no leading digit,
// none of the ASCII characters no identifier has; any other character may be one), any .pth file
// and py.typed.
static bool can_name_a_module(const QString &name)
{
    if (name == QLatin1String("py.typed") || name.endsWith(QLatin1String(".pth")))
        return true;
    static const QRegularExpression module_file(
        QStringLiteral("^[^.]+$|\\.(py|pyi|so|pyd|dylib)$"));
    if (!module_file.match(name).hasMatch())
        return false;
    QString stem = name.section(QLatin1Char('.'), 0, 0);
    if (stem.endsWith(QLatin1String("-stubs")))
        stem.chop(6);
    if (stem.isEmpty() || (stem.front() >= QLatin1Char('0') && stem.front() <= QLatin1Char('9')))
        return false;
    return std::none_of(stem.cbegin(), stem.cend(), [](QChar c) {
        return c.unicode() < 0x80 && !c.isLetterOrNumber() && c != QLatin1Char('_');
    });
}

std::optional<QStringList> ReadRecord::listed_names(const QString &folder)
{
    const QDir dir(folder);
    // A folder that cannot be listed (one the user may enter but not read) is what the module finds
    // when its listing fails: nothing.
    if (!dir.exists() || !dir.isReadable())
        return std::nullopt;
    QStringList names;
    const QStringList all = dir.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &name : all) {
        if (!name.startsWith(QLatin1Char('.')) &&
            name != QLatin1String(AnalysisProtocol::scratch_file) && can_name_a_module(name))
            names.append(name);
    }
    names.sort();
    return names;
}

static QString digest_of(const QStringList &names)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(names.join(QLatin1Char('\n')).toUtf8(), QCryptographicHash::Sha1)
            .toHex());
}

QString ReadRecord::names_of(const QString &folder)
{
    const QDir dir(folder);
    if (!dir.exists() || !dir.isReadable())
        return QStringLiteral("absent");
    QStringList all = dir.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    all.sort();
    return QStringLiteral("names ") + digest_of(all);
}

QString ReadRecord::listing_of(const QString &folder)
{
    const std::optional<QStringList> found = listed_names(folder);
    return found ? digest_of(*found) : QStringLiteral("absent");
}

// A noted path in the form Qt gives paths: '/' between names and, on Windows, the drive letter
// in upper case (the language server may name it in either).
static QString path_of(const QByteArray &noted)
{
    QString path = QDir::fromNativeSeparators(QString::fromUtf8(noted));
#ifdef Q_OS_WIN
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':'))
        path[0] = path.at(0).toUpper();
#endif
    return path;
}

bool ReadRecord::take_new()
{
    QFile log(log_file);
    if (!log.open(QIODevice::ReadOnly))
        return false; // the module was not loaded, or the log has gone
    if (log.size() < offset)
        return false;
    log.seek(offset);
    new_folders.clear();
    const QByteArray fresh = log.readAll();
    // Only whole lines: the last may be under way.
    const qsizetype end = fresh.lastIndexOf('\n') + 1;
    offset += end;
    for (const QByteArray &line : fresh.left(end).split('\n')) {
        if (!line.isEmpty() && !take_line(line.split('\t')))
            return false;
    }
    return loaded;
}

bool ReadRecord::take_line(const QList<QByteArray> &fields)
{
    if (fields.size() != 3)
        return false;
    const QByteArray &kind = fields.at(0);
    if (kind == "H") {
        loaded = true;
        return true;
    }
    if (kind == "S")
        return take_search_paths(fields.at(1));
    if (kind != "F" && kind != "D" && kind != "E")
        return false;
    const QString path = path_of(fields.at(2));
    const QString found = QString::fromUtf8(fields.at(1));
    const QString key = QString::fromLatin1(kind) + path;
    // What the language server found first is what it took in; a later look that finds something
    // else (a stat after an edit, with the content read before it) does not tell that it read the
    // path again. The first note stands until the record is told otherwise (accept()), so that the
    // change shows.
    const auto before = noted.constFind(key);
    if (before != noted.cend()) {
        if (!same_version(*before, found))
            qCDebug(service_log) << path
                                 << "was noted again with what it holds now; what was noted "
                                    "first stands";
        return true;
    }
    noted.insert(key, found);
    if (kind != "E")
        new_folders.insert(kind == "D" ? path : QFileInfo(path).path());
    if (kind == "D") {
        // The names are known only when they are still the ones the language server saw.
        const std::optional<QStringList> now = listed_names(path);
        if (now && digest_of(*now) == found)
            names.insert(path, *now);
        else
            names.remove(path);
    }
    return true;
}

bool ReadRecord::take_search_paths(const QByteArray &json)
{
    const QJsonDocument paths = QJsonDocument::fromJson(json);
    if (!paths.isArray())
        return false;
    QStringList found = searched.value_or(QStringList());
    for (const QJsonValue value : paths.array()) {
        const QString path = QDir::cleanPath(path_of(value.toString().toUtf8()));
        if (!path.isEmpty() && !found.contains(path))
            found.append(path);
    }
    searched = found;
    return true;
}

ReadRecord::Changes ReadRecord::check(const QSet<QString> &documents,
                                      const ChangeJournal *journal) const
{
    Changes changes;
    for (auto it = noted.cbegin(); it != noted.cend(); ++it) {
        const QString path = it.key().mid(1);
        if (documents.contains(path))
            continue;
        const bool listing = it.key().startsWith(QLatin1Char('D'));
        // What the interpreter depends on lies in folders of every kind: looked at every time.
        if (journal && !it.key().startsWith(QLatin1Char('E')) &&
            !journal->changed(listing ? path : QFileInfo(path).path()))
            continue;
        if (listing) {
            const std::optional<QStringList> now = listed_names(path);
            if (now ? digest_of(*now) == it.value() : it.value() == QLatin1String("absent"))
                continue;
            const auto before = names.constFind(path);
            if (!now || before == names.cend()) {
                changes.others.append(path);
                continue;
            }
            // Both lists are sorted.
            QStringList added, removed;
            std::set_difference(now->cbegin(), now->cend(), before->cbegin(), before->cend(),
                                std::back_inserter(added));
            std::set_difference(before->cbegin(), before->cend(), now->cbegin(), now->cend(),
                                std::back_inserter(removed));
            for (const QString &name : std::as_const(added))
                changes.added.append(path + QLatin1Char('/') + name);
            for (const QString &name : std::as_const(removed))
                changes.removed.append(path + QLatin1Char('/') + name);
            continue;
        }
        if (still_as_noted(it.value(), path))
            continue;
        if (it.key().startsWith(QLatin1Char('E'))) {
            changes.environment.append(path);
            continue;
        }
        const QString now = identity_of(path);
        const bool file_still = !listing && it.value().startsWith(QLatin1String("file ")) &&
                                now.startsWith(QLatin1String("file "));
        (file_still ? changes.files : changes.others).append(path);
    }
    changes.files.sort();
    changes.others.sort();
    changes.added.sort();
    changes.removed.sort();
    changes.environment.sort();
    return changes;
}

void ReadRecord::accept(const QString &path)
{
    const QString key = QStringLiteral("F") + path;
    if (noted.contains(key))
        noted.insert(key, identity_of(path));
}

void ReadRecord::accept_listing(const QString &folder)
{
    const std::optional<QStringList> now = listed_names(folder);
    if (!now) {
        names.remove(folder);
        noted.insert(QStringLiteral("D") + folder, QStringLiteral("absent"));
        return;
    }
    names.insert(folder, *now);
    noted.insert(QStringLiteral("D") + folder, digest_of(*now));
}

QStringList ReadRecord::changed_since(qint64 since_ms) const
{
    QSet<QString> changed;
    const QDateTime since = QDateTime::fromMSecsSinceEpoch(since_ms);
    for (auto it = noted.cbegin(); it != noted.cend(); ++it) {
        const QFileInfo info(it.key().mid(1));
        // A folder's times change with every name that comes or goes in it, temporary files
        // included: the rules look at its listing.
        if (info.isFile() && (info.lastModified() > since || info.metadataChangeTime() > since))
            changed.insert(info.filePath());
    }
    QStringList sorted(changed.cbegin(), changed.cend());
    sorted.sort();
    return sorted;
}

QStringList ReadRecord::folders() const
{
    QSet<QString> found;
    for (auto it = noted.cbegin(); it != noted.cend(); ++it) {
        // What the interpreter depends on is in folders of every kind (the home folder, every
        // folder above the root): it is looked at before each answer only.
        if (it.key().startsWith(QLatin1Char('E')))
            continue;
        const QString path = it.key().mid(1);
        found.insert(it.key().startsWith(QLatin1Char('D')) ? path : QFileInfo(path).path());
    }
    QStringList sorted(found.cbegin(), found.cend());
    sorted.sort();
    return sorted;
}
