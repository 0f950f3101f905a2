#pragma once

#include <QLockFile>
#include <QString>

// Lets the diagnostics passes of several windows in one folder take turns with the file they all
// write there. Held from writing the analysed file until its report has been read, the lock keeps
// another window (another process) from replacing the file in between; it is advisory, a
// "NAME.lock" file next to the analysed file, taken over when the process that held it has ended.
// Released when the object goes.
class FolderPassLock
{
public:
    // Waits at most this long for another window's pass to end.
    static constexpr int wait_ms = 15 * 1000;

    explicit FolderPassLock(const QString &analysed_file);
    FolderPassLock(const FolderPassLock &) = delete;
    FolderPassLock &operator=(const FolderPassLock &) = delete;

    // Takes the lock, waiting up to `timeout_ms` for another holder; true when held.
    bool lock(int timeout_ms = wait_ms);
    void unlock();
    // Whether the last lock() failed only because another window holds the lock.
    bool held_elsewhere() const;
    // Why the lock could not be taken, when lock() failed.
    QString error() const;

private:
    QLockFile file;
};
