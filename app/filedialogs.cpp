#include "app/filedialogs.h"

#include <QFileDialog>

QString FileDialogs::open_file_name(QWidget *parent, const QString &caption, const QString &filter)
{
    return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
}

QString FileDialogs::save_file_name(QWidget *parent, const QString &caption)
{
    return QFileDialog::getSaveFileName(parent, caption);
}

QString FileDialogs::existing_directory(QWidget *parent, const QString &caption)
{
    return QFileDialog::getExistingDirectory(parent, caption);
}
