#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Reads a file only when it is a regular one of at most `max_bytes`: never a device (/dev/zero
// never ends), a FIFO (opening one waits for a writer), a socket or a folder, and never in a way
// that can block. Nothing when the path names anything else, cannot be read, or is larger.
namespace RegularFile {

std::optional<QByteArray> read(const QString &path, qint64 max_bytes);
// The SHA-1 of a regular file's content, read in pieces, whatever its size; nothing for anything
// but a regular file that can be read.
std::optional<QByteArray> sha1(const QString &path);

} // namespace RegularFile
