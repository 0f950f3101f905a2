/*
 * Puts each question in one of the toolkit's modal dialogs, so a call returns only once the user
 * has answered or cancelled.
 */
#include "app/filedialogs.h"

#include <QFileDialog>
#include <QMessageBox>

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

bool FileDialogs::discard_changes(QWidget *parent, const QString &caption, const QString &question)
{
    // Escape or closing the box counts as Cancel, so only a click on Discard gives true.
    return QMessageBox::warning(parent, caption, question,
                                QMessageBox::Discard | QMessageBox::Cancel,
                                QMessageBox::Cancel) == QMessageBox::Discard;
}
