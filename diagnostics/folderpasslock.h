#pragma once

#include <QLockFile>
#include <QString>

// Lets the diagnostics passes of several windows in one folder take turns with the file they all
// write there. Held from writing the analysed file until its report has been read, the lock keeps
// another window (another process) from replacing the file in between. It is advisory and lives
// outside the folder, so that nothing of it shows there: a file in the user's runtime folder (the
// temporary folder on Windows, or where there is none) named after a digest of the analysed file's
// canonical path, which every window in that folder computes alike, however it entered the folder.
// A lock whose process has ended is taken over. Released when the object goes.
class FolderPassLock
{
public:
    // Waits at most this long for another window's pass to end.
    static constexpr int wait_ms = 15 * 1000;

    explicit FolderPassLock(const QString &analysed_file);
    FolderPassLock(const FolderPassLock &) = delete;
    FolderPassLock &operator=(const FolderPassLock &) = delete;

    // The lock file that guards `analysed_file` (a path relative to the working directory, or an
    // absolute one).
    static QString lock_file_of(const QString &analysed_file);

    // Takes the lock, waiting up to `timeout_ms` for another holder; true when held.
    bool lock(int timeout_ms = wait_ms);
    void unlock();
    // Whether the last lock() failed only because another window holds the lock.
    bool held_elsewhere() const;
    // Why the lock could not be taken, when lock() failed.
    QString error() const;

private:
    QString path;
    QLockFile file;
};
