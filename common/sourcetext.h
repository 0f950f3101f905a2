#pragma once

#include <QByteArray>
#include <QString>

// Reading and writing Python source files.
//
// Reading decodes UTF-8, drops byte sequences that are not valid UTF-8 without notice, keeps a
// leading byte-order mark as U+FEFF, and turns CR LF and lone CR into "\n". Writing encodes UTF-8
// without adding a byte-order mark and writes every "\n" as the platform's line ending (CR LF on
// Windows, LF elsewhere).
//
// Only regular files are read: a FIFO, a device or a folder is refused without being read from.
// A save (`write`) replaces the content of the file the path names, following symbolic links as
// editors do. Where that is safe (a folder we may write, a file with one name, owned by us and our
// group) it replaces the file atomically; otherwise it rewrites the file in place, after making
// sure the space for the new content is there. Either way a failed save reports why and leaves
// the old content. `write_own` is for the program's own scratch files: whatever stands at the
// path, a symbolic link included, is replaced by a new regular file, never written through.
namespace SourceText {

struct ReadResult
{
    bool ok = false;
    QString text;  // the decoded text when ok
    QString error; // the operating system's reason when not ok
};

// Decodes raw file content by the rules above.
QString decode(const QByteArray &bytes);
// Encodes text by the rules above.
QByteArray encode(const QString &text);

ReadResult read(const QString &path);
// Each returns an empty string on success, otherwise the reason.
QString write(const QString &path, const QString &text);
QString write_own(const QString &path, const QString &text);

} // namespace SourceText
