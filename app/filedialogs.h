#pragma once

#include <QString>

class QWidget;

// The questions the window asks through dialogs: file and folder names, and whether unsaved text
// may go. The product asks them with the toolkit's own dialogs; tests install answers of their own
// so that no dialog ever blocks them. An empty name means the user cancelled.
class FileDialogs
{
public:
    virtual ~FileDialogs() = default;

    virtual QString open_file_name(QWidget *parent, const QString &caption, const QString &filter);
    virtual QString save_file_name(QWidget *parent, const QString &caption);
    virtual QString existing_directory(QWidget *parent, const QString &caption);
    // Asks `question`, offering Discard and Cancel (the default); true when the user discards.
    virtual bool discard_changes(QWidget *parent, const QString &caption, const QString &question);
};
