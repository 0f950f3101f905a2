#pragma once

#include <QTextEdit>
#include <QTimer>

#include <deque>
#include <memory>

class QDirIterator;

// A command strip that is not a shell.
//
// History and input share one document: everything before `min_edit_pos` is history, everything
// from there to the end is the command being typed. Key handling keeps the history out of reach of
// the keyboard, and pasted or dropped text lands in the input. Return (or the keypad's Enter) runs
// one of four built-in commands: `cd`, `ls`, `cls`/`clear` and
// `python SCRIPT`. `cd` changes the whole process's working directory and announces it with
// `directory_changed`. Output of any kind goes through `append`, one plain-text paragraph at a
// time; whoever appends output follows it with `insert_prompt`.
//
// A long `ls` goes in a part at a time between turns of the event loop, so that the window goes on
// answering: meanwhile the terminal takes no edits, keys typed wait and are handled, in order, once
// the prompt after the listing has come, and output from elsewhere (`append`, `insert_prompt`,
// `run_python`) first has the listing completed at once, so that it comes after that prompt as it
// would have after a listing that held the window.
class Terminal : public QTextEdit
{
    Q_OBJECT

public:
    explicit Terminal(QWidget *parent = nullptr);
    ~Terminal() override;

    // Adds `text` as new paragraphs at the end, always as plain text (markup is shown as typed).
    // Leaves `min_edit_pos` alone.
    void append(const QString &text);
    // Appends the header line and the prompt, puts the cursor after it and starts a new input
    // there. Undo and redo reach only what is typed from then on.
    void insert_prompt();
    // Removes all text. A listing still going in ends where it is, as it would be cleared anyway;
    // its prompt comes and the keys typed meanwhile are handled first.
    void clear();
    // Whether an `ls` listing is still going in.
    bool listing() const;
    // Runs `python SCRIPT` to its end and appends its standard output and then its standard error
    // as one paragraph each; says so instead when python cannot be started. Gives no prompt.
    // Meanwhile the window stays painted, a line tells that Ctrl+C stops the script and that keys
    // typed do not reach it, and all other input is dropped (the script's standard input is the
    // IDE's own); when keys were dropped, one line after the output says they were not used.
    // The script runs with ScriptProcesses' environment, so that nothing it starts outlives the
    // IDE. A script stopped by Ctrl+C, or ended by a signal, gets one more line telling so
    // ("[SCRIPT stopped by Ctrl+C]", "[SCRIPT ended by signal 11: Segmentation fault]"); an
    // ordinary exit, whatever its status, gets none. Of an output longer than 256 KiB or 4,000
    // lines it shows the first and the last half and, between them, one line telling how much was
    // left out; a line longer than 10,000 characters is shown up to there, followed by how much of
    // it was left out.
    void run_python(const QString &script);

    QString current_path; // the working directory, in native form, as of the last successful cd
    const QString prompt = QStringLiteral("> ");
    QString header_text;  // "Terminal - " + current_path + line break
    int min_edit_pos = 0; // document position where the current input begins

signals:
    void directory_changed(const QString &path);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    void insertFromMimeData(const QMimeData *source) override;
    void dropEvent(QDropEvent *event) override;

private:
    void run_command(const QString &command);
    void change_directory(const QStringList &words);
    void list_directory();
    void add_listing_part();
    void end_listing();
    void complete_listing();
    void handle_waiting_keys();
    void add_paragraphs(const QString &text);
    void give_prompt();
    void run_script_command(const QStringList &words);
    void set_current_path(const QString &path);
    int end_position() const;

    std::unique_ptr<QDirIterator> names_to_list;         // the rest of a listing going in
    QTimer listing_turn;                                 // the next part of it
    std::deque<std::unique_ptr<QKeyEvent>> waiting_keys; // typed while it goes in
};
