#pragma once

#include <QByteArray>
#include <QString>

class QFile;

// Reading and writing Python source files.
//
// Reading decodes UTF-8, drops byte sequences that are not valid UTF-8 (and counts the bytes it
// dropped, so that the caller can tell the user), keeps a leading byte-order mark as U+FEFF, and
// turns CR LF and lone CR into "\n". Writing encodes UTF-8 without adding a byte-order mark and
// writes every "\n" as the platform's line ending (CR LF on Windows, LF elsewhere).
//
// Only regular files are read: a FIFO, a device or a folder is refused without being read from.
// A save (`write`) replaces the content of the file the path names, following symbolic links as
// editors do (a loop of links is refused), and keeps everything else about the file: its mode
// (set-user-ID and set-group-ID bits included), owner, group, extended attributes and access
// control list, its other names and its folder's rights. Where that is safe (a folder we may
// write, a file with one name, owned by us and our group, whose mode, group and attributes the
// new file can be given exactly) it replaces the file atomically; otherwise it rewrites the file
// in place, after making sure the space for the new content is there. Either way a failed save
// reports why and leaves the old content; only when a rewrite in place fails and even the old
// content cannot be written back does the reason say that the file is damaged, and name a
// complete copy of the new content written beside it (or in the temporary folder).
//
// On Unix, file names are bytes. The toolkit shows a name that is not valid UTF-8 with U+FFFD in
// place of the bytes it cannot decode; such a path is taken to mean the one file of its folder
// whose name reads like that, unless a file of exactly that name exists.
//
// `write_own` is for the program's own scratch files: whatever stands at the path, a symbolic
// link included, is replaced by a new regular file, never written through.
namespace SourceText {

struct ReadResult
{
    bool ok = false;
    QString text;          // the decoded text when ok
    QString error;         // the operating system's reason when not ok
    qsizetype dropped = 0; // bytes left out of the text as not UTF-8
};

// Decodes raw file content by the rules above; `dropped`, when given, gets the number of bytes
// left out.
QString decode(const QByteArray &bytes, qsizetype *dropped = nullptr);
// The first step of `decode`: the UTF-8 decoded, with the line breaks left as they are.
QString decode_utf8(const QByteArray &bytes, qsizetype *dropped = nullptr);
// Encodes text by the rules above.
QByteArray encode(const QString &text);

ReadResult read(const QString &path);
// Opens `path` for reading as `read` does: a regular file only, without waiting on a FIFO. Returns
// the reason when it cannot, else an empty string and `file` open at the file's start.
QString open_to_read(const QString &path, QFile *file);
// Each returns an empty string on success, otherwise the reason.
QString write(const QString &path, const QString &text);
QString write_own(const QString &path, const QString &text);

// The call that writes a file's content at a position (pwrite on Unix): every byte a save writes,
// of the new file, of a rewrite in place, of putting old content back, goes through it. It returns
// the number of bytes written, or -1 with errno set. Tests put a failing one in its place to see a
// disk fail part way; nullptr puts the system's back.
using PositionalWrite = qint64 (*)(int fd, const char *data, qint64 size, qint64 offset);
void set_positional_write(PositionalWrite write);

} // namespace SourceText
