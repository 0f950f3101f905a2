#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

class ChangeJournal;

// What a language server has read, as the language server itself tells it, so that nothing it
// read can change unseen.
//
// The language server runs with a small module preloaded (read-hook.js, carried in the program
// as a resource and written next to the log by write_hook()) that notes every path its file system
// calls name, before each call, with what the call finds there: a file's identity (device number
// aside: inode, size, modification and status change times to the nanosecond, so that even a
// rewrite that keeps size and modification time shows; on Windows the file index, size, last
// write and change times), a folder, nothing, or for a folder's listing the names in it that can
// name a module (but for the editor's own temp_analysis.py, a document whose text comes with every
// question, which appears when the editor's first pass in a folder writes it). Each path is noted
// again whenever that changes. Paths inside the language server's own package (its bundled stubs)
// are left out. It also notes the search paths the language server's interpreter gives it, and
// what the interpreter's answers depend on (its executable, the modules it runs at start-up, the
// files by which a version manager chooses it, every search path whether it exists or not).
//
// Times cannot tell two versions apart on a file system that keeps whole seconds when both come
// within the same second: a file whose times are within two seconds of the look (see
// identity_of()) is noted with its content's digest as well, and compared by content.
//
// take_new() takes in what the language server has noted since; check() looks at every path
// again and tells what differs from what the language server found. A report holds only while
// check() finds nothing.
class ReadRecord
{
public:
    ReadRecord() = default;
    explicit ReadRecord(QString log_file);

    // The status a process with the module ends with when the record cannot be written whole
    // (the log cannot be opened, or a line not written whole: a full disk), after a line on its
    // standard error that says why (see unwritable_reason()).
    static constexpr int unwritable_exit_code = 75;
    // Why the record could not be written, from the standard error of the process that ended so.
    static QString unwritable_reason(const QByteArray &error_output);

    // Writes the preloaded module into `folder`; returns its path, or an empty string.
    static QString write_hook(const QString &folder);
    static QString hook_script();

    // What is there now, in the form the preloaded module notes it: "absent", "dir", "other" (a
    // FIFO, a device, a socket: nothing is read of it), or "file INODE SIZE MTIME_NS CTIME_NS",
    // followed by " sha1:DIGEST" of the content while either time is less than two seconds old.
    static QString identity_of(const QString &path);
    static QString listing_of(const QString &folder);
    // A folder by all its names ("names DIGEST"), as the module notes a folder of versions that a
    // version manager chooses from; "absent" when it is not a folder or cannot be listed.
    static QString names_of(const QString &folder);
    // The names in `folder` that a listing covers, sorted; nullopt when it is not a folder or
    // cannot be listed.
    static std::optional<QStringList> listed_names(const QString &folder);

    // Reads what the language server noted since the last call. False when the preloaded module
    // has not said it is loaded, or the log cannot be read or holds what is not a note: the
    // record can then not be trusted.
    bool take_new();

    struct Changes
    {
        QStringList files;  // paths read as a file whose identity changed, and still files
        QStringList others; // anything else that differs: appeared, went, a listing
        // For a listing whose names were known: the paths of the names added and gone (and the
        // listing is not among `others`).
        QStringList added;
        QStringList removed;
        // What the interpreter's answers depend on that differs: its answers may differ too.
        QStringList environment;
        bool empty() const
        {
            return files.isEmpty() && others.isEmpty() && added.isEmpty() && removed.isEmpty() &&
                   environment.isEmpty();
        }
    };
    // Looks at every noted path again, but for `documents` (their text comes with questions);
    // with a journal, only those in folders it says may have changed (and everything the
    // interpreter's answers depend on, every time).
    Changes check(const QSet<QString> &documents, const ChangeJournal *journal = nullptr) const;
    // The folders of what the last take_new() took in, for a journal of their changes.
    const QSet<QString> &folders_taken_in() const { return new_folders; }
    // Takes what is at `path` now as what the language server knows: it has been told of it.
    void accept(const QString &path);
    // The same for the listing of `folder`.
    void accept_listing(const QString &folder);

    // The search paths the language server's interpreter gave it (all it was given, should it ask
    // more than once); nullopt while it has not been seen asking.
    const std::optional<QStringList> &search_paths() const { return searched; }

    int size() const { return int(noted.size()); }
    // The noted files whose modification or status change time is later than `since_ms` (since the
    // epoch), sorted: what may have changed since then, whatever the rules made of it.
    QStringList changed_since(qint64 since_ms) const;
    // The folders that hold what was noted (but what the interpreter depends on), for a watch of
    // their changes.
    QStringList folders() const;

private:
    // Takes in one note (its fields); false for what is not one.
    bool take_line(const QList<QByteArray> &fields);
    bool take_search_paths(const QByteArray &json);

    QString log_file;
    qint64 offset = 0;
    bool loaded = false;           // the preloaded module has said so
    QHash<QString, QString> noted; // "F", "D" or "E" and the path → what was found there
    // A noted listing's names, where those found when its note was taken in are the ones the
    // language server saw (the same digest).
    QHash<QString, QStringList> names;
    std::optional<QStringList> searched;
    QSet<QString> new_folders;
};
