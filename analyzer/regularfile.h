#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Reads a file only when it is a regular one of at most `max_bytes`: never a device (/dev/zero
// never ends), a FIFO (opening one waits for a writer), a socket or a folder. Nothing when the
// path names anything else, cannot be read, or is larger.
namespace RegularFile {

std::optional<QByteArray> read(const QString &path, qint64 max_bytes);

} // namespace RegularFile
