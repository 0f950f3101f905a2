#pragma once

#include <QLockFile>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A temporary folder of its own for one run of the Pyright command line, inside the service's
// private folder, so that nothing the run leaves behind lands in the system's temporary folder.
//
// The folder goes when the object does. A run killed before that (a pass stopped by its time
// limit, or ended with the window that asked) leaves its folder behind; each folder holds a lock
// owned by the process that made it, and the next CommandLineFolder in the same place removes
// every folder whose owner has ended.
class CommandLineFolder
{
public:
    explicit CommandLineFolder(const QString &place);
    ~CommandLineFolder();
    CommandLineFolder(const CommandLineFolder &) = delete;
    CommandLineFolder &operator=(const CommandLineFolder &) = delete;

    bool is_valid() const;
    QString path() const;

    // Removes the folders in `place` whose owner has ended; returns how many.
    static int remove_abandoned(const QString &place);

private:
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<QLockFile> owner;
};
