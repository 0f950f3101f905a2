#pragma once

#include "app/filedialogs.h"

#include <QMainWindow>

#include <memory>

class Analyzer;
class FolderModel;
class QModelIndex;
class QPlainTextEdit;
class QTabWidget;
class QTreeView;
class Terminal;
class TreeIconProvider;

// The main window: a file tree on the left and, on the right, editor tabs above the terminal.
//
// Owns the terminal, the tab widget, the file-system model and the tree for its whole life, and
// nothing else of note: no file paths, no recent files, no settings. Its slots are the commands of
// the menus and the toolbar. Failures of those commands are told in the terminal, one paragraph
// followed by a fresh prompt.
//
// Closing a tab, or the window, whose text differs from what was last opened or saved in it asks
// first whether to discard it; Cancel keeps everything as it was, a running script included. The
// question is asked once: further requests to close while it is open change nothing. Closing the
// window while a script runs stops the script once the question (if any) is answered with
// Discard, then closes.
class IDE : public QMainWindow
{
    Q_OBJECT

public:
    explicit IDE(QWidget *parent = nullptr);
    ~IDE() override;

    // Replaces the dialogs the file commands ask (tests answer them without a real dialog).
    void set_dialogs(std::unique_ptr<FileDialogs> dialogs);

public slots:
    void new_tab(const QString &text = QString(),
                 const QString &title = QStringLiteral("Untitled"));
    void close_tab(int index);
    void update_tree(const QString &path);

    void open_file_dialog();
    void open_file(const QModelIndex &index);
    // Opens the file at path in a new tab, titled with its name, as Open File does; a file that
    // cannot be opened is told in the terminal.
    void open_path(const QString &path);
    void save_file();
    void open_folder();
    void run_current_file();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void setup_window();
    void setup_actions();
    void setup_terminal();
    void setup_tabs();
    void setup_tree();
    void setup_layout();

    QPlainTextEdit *current_editor() const;
    void report(const QString &message);
    static void remember_saved_text(QPlainTextEdit *editor, const QString &text);
    static bool has_unsaved_text(const QPlainTextEdit *editor);
    // Asks whether unsaved text may go, when there is any; true when it may.
    bool may_discard_unsaved_text();

    Terminal *terminal = nullptr;
    QTabWidget *tabs = nullptr;
    FolderModel *model = nullptr;
    QTreeView *tree = nullptr;
    std::unique_ptr<TreeIconProvider> tree_icons; // the model's, which does not own it
    Analyzer *analyzer = nullptr;
    std::unique_ptr<FileDialogs> dialogs;
    bool close_pending = false;     // a close waits for a run to return
    bool asking_to_close = false;   // the question about unsaved text is open
    bool discard_confirmed = false; // answered Discard; the close waits for a run
};
