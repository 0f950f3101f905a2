#pragma once

#include <QDir>
#include <QTemporaryDir>

#include <memory>

// A fresh temporary folder that is the process's working directory while this object lives;
// the previous working directory comes back when it goes, and then the folder is removed.
class TemporaryWorkingDirectory
{
public:
    TemporaryWorkingDirectory() : previous(QDir::currentPath())
    {
        entered = dir.isValid() && QDir::setCurrent(dir.path());
    }
    ~TemporaryWorkingDirectory() { QDir::setCurrent(previous); }
    TemporaryWorkingDirectory(const TemporaryWorkingDirectory &) = delete;
    TemporaryWorkingDirectory &operator=(const TemporaryWorkingDirectory &) = delete;

    bool isValid() const { return entered; }
    QString path() const { return dir.path(); }
    QString filePath(const QString &name) const { return dir.filePath(name); }

private:
    QString previous;
    QTemporaryDir dir;
    bool entered = false;
};
