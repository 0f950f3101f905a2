#include "analyzer/processstate.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QFile>

#include <cerrno>
#include <csignal>
#endif

namespace ProcessState {

bool is_gone(qint64 pid)
{
    if (pid <= 0)
        return true;
#ifdef Q_OS_WIN
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return GetLastError() != ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return !running;
#else
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return true;
    // A process that has ended but that its parent has not collected yet is still reached by a
    // signal: where the system tells its state, a zombie counts as gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // "PID (NAME) STATE ...": the name may hold anything, a parenthesis included.
    const qsizetype end_of_name = line.lastIndexOf(')');
    return end_of_name >= 0 && line.mid(end_of_name + 1).trimmed().startsWith('Z');
#endif
}

} // namespace ProcessState
