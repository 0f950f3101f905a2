#pragma once

#include <QByteArray>
#include <QString>

// Reading and writing Python source files.
//
// Reading decodes UTF-8, drops byte sequences that are not valid UTF-8 without notice, keeps a
// leading byte-order mark as U+FEFF, and turns CR LF and lone CR into "\n". Writing encodes UTF-8
// without adding a byte-order mark and writes every "\n" as the platform's line ending (CR LF on
// Windows, LF elsewhere). A write replaces the file atomically: on failure the old content stays.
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
// Returns an empty string on success, otherwise the operating system's reason.
QString write(const QString &path, const QString &text);

} // namespace SourceText
