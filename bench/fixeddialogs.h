#pragma once

#include "app/filedialogs.h"

#include <QString>

#include <utility>

// File dialogs for a benchmark that opens a file without a person at the dialog: Open File
// answers with one path.
class FixedDialogs : public FileDialogs
{
public:
    explicit FixedDialogs(QString path) : path(std::move(path)) {}
    QString open_file_name(QWidget *, const QString &, const QString &) override { return path; }

private:
    QString path;
};
