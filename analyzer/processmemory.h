#pragma once

#include <QByteArray>

#ifdef Q_OS_WIN
#include <qt_windows.h>

#include <psapi.h>
#else
#include <QFile>
#include <QString>
#endif

// Resident memory of a process in KiB, where the system tells it (/proc on Linux, the working set
// on Windows); otherwise -1. With `field` "VmHWM:", the highest it has been.
namespace ProcessMemory {

inline qint64 resident_kib(qint64 pid, const char *field = "VmRSS:")
{
    if (pid <= 0)
        return -1;
#ifdef Q_OS_WIN
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return -1;
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    const bool known = K32GetProcessMemoryInfo(process, &counters, sizeof(counters));
    CloseHandle(process);
    if (!known)
        return -1;
    const bool highest = qstrcmp(field, "VmHWM:") == 0;
    return qint64(highest ? counters.PeakWorkingSetSize : counters.WorkingSetSize) / 1024;
#else
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    }
    return -1;
#endif
}

} // namespace ProcessMemory
