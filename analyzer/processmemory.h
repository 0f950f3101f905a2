#pragma once

#include <QFile>
#include <QString>

// Resident memory of a process in KiB, where the system tells it (/proc); otherwise -1. With
// `field` "VmHWM:", the highest it has been.
namespace ProcessMemory {

inline qint64 resident_kib(qint64 pid, const char *field = "VmRSS:")
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

} // namespace ProcessMemory
