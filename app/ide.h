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
    // The largest file a tab opens; a larger one is refused before it is read. And the most lines
    // a tab takes from a file, which it counts as they come in: the editor's memory goes by the
    // line (about 150 bytes each, three times as much once the window's width changes).
    static constexpr qint64 largest_file = qint64(100) * 1024 * 1024;
    static constexpr qsizetype largest_line_count = 3000000;
    // The part of a file read before its tab is shown (of which at most `first_lines` lines are
    // shown at once), and each part read after that.
    static constexpr qint64 first_part = qint64(256) * 1024;
    static constexpr qsizetype first_lines = 3000;
    static constexpr qint64 part_size = qint64(64) * 1024;

    explicit IDE(QWidget *parent = nullptr);
    ~IDE() override;

    // Replaces the dialogs the file commands ask (tests answer them without a real dialog).
    void set_dialogs(std::unique_ptr<FileDialogs> dialogs);
    // Replaces `largest_file` and `largest_line_count` for the files this window opens from now
    // on (tests open smaller files than those).
    void set_file_limits(qint64 bytes, qsizetype lines);

public slots:
    void new_tab(const QString &text = QString(),
                 const QString &title = QStringLiteral("Untitled"));
    void close_tab(int index);
    void update_tree(const QString &path);

    void open_file_dialog();
    void open_file(const QModelIndex &index);
    // Opens the file at path in a new tab, titled with its name, as Open File does; a file that
    // cannot be opened is told in the terminal. A file larger than `first_part` comes in while the
    // window goes on: its first lines at once, the rest between turns of the event loop.
    void open_path(const QString &path);
    void save_file();
    void open_folder();
    void run_current_file();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    struct Opening;

    void setup_window();
    void setup_actions();
    void setup_terminal();
    void setup_tabs();
    void setup_tree();
    void setup_layout();

    QPlainTextEdit *add_editor(const QString &text, const QString &title);
    static QString take_part(Opening &opening, QString part);
    void opened(QPlainTextEdit *editor, const Opening &opening);
    bool loaded_whole(const QPlainTextEdit *editor, const QString &what);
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
    qint64 file_limit = largest_file;
    qsizetype line_limit = largest_line_count;
    bool close_pending = false;     // a close waits for a run to return
    bool asking_to_close = false;   // the question about unsaved text is open
    bool discard_confirmed = false; // answered Discard; the close waits for a run
};
