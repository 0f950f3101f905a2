#include "terminal/terminal.h"

#include "common/childprocess.h"
#include "common/inputblock.h"
#include "common/scriptprocesses.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLocale>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>

#include <climits>
#include <cstring>

// How much of a script's output the terminal shows. Laying out text costs time in proportion to
// its size, and far more than that for a long line without spaces, so output up to 256 KiB and
// 4,000 lines is shown whole; of longer output the first and the last half are shown with one
// line between telling how much was left out, and a line longer than 10,000 characters is shown
// up to there. However much a script prints, the window answers again soon after it ends.
static const ChildProcess::Limit shown_output = {qsizetype(256) * 1024, 4000};
static const qsizetype shown_line = 10000;

// How much of a listing goes in at a time. The document takes in and lays out a paragraph in a few
// microseconds, so a part of 1,000 names holds the window for less than ten milliseconds on a
// small machine, and a folder of up to that many entries is listed before Return has been
// handled. On a busy machine the same names take longer: a part also ends once it has taken
// 10 ms, after a chunk of 250 names.
static constexpr int listing_part = 1000;
static constexpr int listing_chunk = 250;
static constexpr int listing_part_ms = 10;

// The one key that stops a running script, as in a terminal. While a script runs, the window
// takes no other input, so it cannot be mistaken for Copy.
static const QKeySequence stop_key(Qt::CTRL | Qt::Key_C);

// The line that tells how a script that did not end by itself ended.
static QString ending_of(const QString &script, const ChildProcess::Result &result)
{
    if (result.stopped)
        return QStringLiteral("[%1 stopped by %2]")
            .arg(script, stop_key.toString(QKeySequence::NativeText));
#ifdef Q_OS_WIN
    return QStringLiteral("[%1 ended by exception 0x%2]")
        .arg(script, QString::number(uint(result.signal), 16).toUpper());
#else
    const char *name = ::strsignal(result.signal);
    return QStringLiteral("[%1 ended by signal %2: %3]")
        .arg(script)
        .arg(result.signal)
        .arg(QString::fromLocal8Bit(name ? name : "unknown signal"));
#endif
}

// `text` with the line that tells what was left out of it put where that part was.
static QString with_omission(QString text, const ChildProcess::Omission &omitted)
{
    if (omitted.at < 0)
        return text;
    QString line = QStringLiteral("[... %1 lines (%2) of output left out ...]\n")
                       .arg(QLocale::c().toString(omitted.lines),
                            QLocale::c().formattedDataSize(omitted.bytes));
    if (omitted.at > 0 && text.at(omitted.at - 1) != QLatin1Char('\n'))
        line.prepend(QLatin1Char('\n')); // the cut fell inside a line
    return text.insert(omitted.at, line);
}

// `text` with every line longer than `shown_line` cut there and told so.
static QString with_long_lines_cut(const QString &text)
{
    QString result;
    qsizetype copied = 0; // text before this position is dealt with
    for (qsizetype start = 0; start < text.size();) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        if (end - start > shown_line) {
            qsizetype kept = shown_line;
            if (text.at(start + kept - 1).isHighSurrogate())
                --kept; // keep a character whole
            result += QStringView(text).mid(copied, start + kept - copied);
            result += QStringLiteral(" [... %1 characters of this line left out ...]")
                          .arg(QLocale::c().toString(end - start - kept));
            copied = end;
        }
        start = end + 1;
    }
    if (copied == 0)
        return text;
    result += QStringView(text).mid(copied);
    return result;
}

// The next names `entries` gives, at most `most`.
static QStringList next_names(QDirIterator &entries, int most)
{
    QStringList names;
    while (names.size() < most && entries.hasNext()) {
        entries.next();
        names.append(entries.fileName());
    }
    return names;
}

Terminal::Terminal(QWidget *parent) : QTextEdit(parent)
{
    setAcceptRichText(false);
    set_current_path(QDir::currentPath());
    setReadOnly(false);
    listing_turn.setSingleShot(true);
    connect(&listing_turn, &QTimer::timeout, this, &Terminal::add_listing_part);
    insert_prompt();
}

Terminal::~Terminal() = default;

void Terminal::set_current_path(const QString &path)
{
    current_path = QDir::toNativeSeparators(path);
    header_text = QStringLiteral("Terminal - ") + current_path + QLatin1Char('\n');
}

int Terminal::end_position() const
{
    // Equal to the length of toPlainText(), without building the whole history as a string.
    return document()->characterCount() - 1;
}

void Terminal::append(const QString &text)
{
    complete_listing();
    add_paragraphs(text);
}

void Terminal::add_paragraphs(const QString &text)
{
    // QTextEdit::append would take text that looks like HTML as rich text, so that a script
    // printing "<b>x</b>" would show a bold "x". Output is inserted as plain text instead.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    if (!document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
}

void Terminal::insert_prompt()
{
    complete_listing();
    give_prompt();
}

void Terminal::clear()
{
    // What is left of a listing would be cleared with the rest: it ends where it is.
    while (listing())
        end_listing();
    QTextEdit::clear();
}

bool Terminal::listing() const
{
    return names_to_list != nullptr;
}

void Terminal::give_prompt()
{
    add_paragraphs(header_text + prompt);
    QTextCursor cursor = textCursor();
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
    min_edit_pos = end_position();
    // Undo and redo belong to the input that starts here: no step may reach back into output,
    // headers or prompts, or the history would change and min_edit_pos point past the end.
    document()->clearUndoRedoStacks();
}

void Terminal::keyPressEvent(QKeyEvent *event)
{
    // Keys typed while a listing goes in wait for the prompt after it, so that none lands inside
    // the listing and none is lost.
    if (listing()) {
        waiting_keys.emplace_back(static_cast<QKeyEvent *>(event->clone()));
        return;
    }

    // Any key pressed while the cursor or selection starts in the history first moves the
    // selection onto the whole current input, so history can be neither edited nor copied.
    QTextCursor cursor = textCursor();
    if (cursor.selectionStart() < min_edit_pos) {
        // Mouse edits are not guarded and may have shortened the document below min_edit_pos.
        cursor.setPosition(qMin(min_edit_pos, end_position()));
        cursor.setPosition(end_position(), QTextCursor::KeepAnchor);
        setTextCursor(cursor);
    }

    if (event->key() == Qt::Key_Backspace && cursor.position() <= min_edit_pos)
        return;
    if (event->key() == Qt::Key_Delete && cursor.selectionStart() < min_edit_pos)
        return;
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        run_command(toPlainText().mid(min_edit_pos));
        return;
    }
    QTextEdit::keyPressEvent(event);
}

// While a listing goes in, the terminal takes no edits, and so the toolkit would let Tab move the
// focus on: it waits with the other keys instead, as it would have reached the input.
bool Terminal::focusNextPrevChild(bool next)
{
    if (listing())
        return false;
    return QTextEdit::focusNextPrevChild(next);
}

// Pasted and dropped text goes into the current input: at the end of it when it was aimed at the
// history, which stays as it is.
void Terminal::insertFromMimeData(const QMimeData *source)
{
    if (textCursor().selectionStart() < min_edit_pos) {
        QTextCursor cursor = textCursor();
        cursor.setPosition(end_position());
        setTextCursor(cursor);
    }
    QTextEdit::insertFromMimeData(source);
}

// Text dragged out of the history and dropped in the terminal is copied, never moved, so the
// history stays whole.
void Terminal::dropEvent(QDropEvent *event)
{
    if (event->source() == this && textCursor().selectionStart() < min_edit_pos)
        event->setDropAction(Qt::CopyAction);
    QTextEdit::dropEvent(event);
}

void Terminal::run_command(const QString &command)
{
    // simplified() folds every kind of white space, line breaks included, into single spaces.
    const QStringList words = command.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        insert_prompt();
        return;
    }

    const QString &name = words.first();
    if (name == QLatin1String("cd")) {
        change_directory(words);
        return; // change_directory gives the prompt itself, before it signals
    }
    if (name == QLatin1String("ls")) {
        list_directory();
        return; // the listing gives the prompt once it is complete
    }
    if (name == QLatin1String("cls") || name == QLatin1String("clear"))
        clear();
    else if (name == QLatin1String("python"))
        run_script_command(words);
    else
        append(QStringLiteral("Unknown command"));
    insert_prompt();
}

void Terminal::change_directory(const QStringList &words)
{
    // Inside a removed folder, "cd ." succeeds but leaves a directory that has no path any more:
    // a cd whose result cannot be read back is a failed one.
    const QString previous = QDir::currentPath();
    const bool entered = words.size() >= 2 && QDir::setCurrent(words.at(1));
    const QString path = entered ? QDir::currentPath() : QString();
    if (path.isEmpty()) {
        if (entered && !previous.isEmpty())
            QDir::setCurrent(previous);
        append(QStringLiteral("Directory not found"));
        insert_prompt();
        return;
    }
    set_current_path(path);
    insert_prompt();
    emit directory_changed(current_path);
}

void Terminal::list_directory()
{
    // A removed working directory still reads as an empty folder on some systems, so check the
    // path itself before listing.
    const QFileInfo folder(current_path);
    if (!folder.isDir()) {
        append(QStringLiteral("Cannot list %1: the folder no longer exists").arg(current_path));
        insert_prompt();
        return;
    }
    if (!folder.isReadable()) {
        append(QStringLiteral("Cannot list %1: permission denied").arg(current_path));
        insert_prompt();
        return;
    }
    // The names in the order the system lists them. The iterator alone takes a fraction of the
    // time QDir::entryList does, which first gathers file information for every entry.
    names_to_list = std::make_unique<QDirIterator>(
        QDir::currentPath(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // The listing is output, which no undo may reach, and a long one would fill the undo stack.
    document()->setUndoRedoEnabled(false);
    add_listing_part();
}

// The next names of the listing, then a turn of the event loop or, after the last, the prompt.
void Terminal::add_listing_part()
{
    QScrollBar *bar = verticalScrollBar();
    const bool followed = bar->value() == bar->maximum();
    QElapsedTimer spent;
    spent.start();
    int added = 0;
    do {
        // One insertion for a chunk: the document and its layout take in many names in one
        // change, rather than one change per name. Names are separated by the paragraph
        // separator, which every name ends at as a paragraph of its own, whatever it holds: a
        // line break would join with a carriage return at the end of a name.
        const QStringList names = next_names(*names_to_list, listing_chunk);
        if (!names.isEmpty())
            add_paragraphs(names.join(QChar::ParagraphSeparator));
        added += int(names.size());
    } while (added < listing_part && names_to_list->hasNext() && spent.elapsed() < listing_part_ms);
    if (!names_to_list->hasNext()) {
        end_listing();
        return;
    }
    if (followed)
        bar->setValue(bar->maximum());
    if (!isReadOnly())
        setReadOnly(true); // no edit, paste, drop or input method may land in the listing
    listing_turn.start();
}

void Terminal::end_listing()
{
    names_to_list.reset();
    listing_turn.stop();
    setReadOnly(false);
    document()->setUndoRedoEnabled(true);
    give_prompt();
    handle_waiting_keys();
}

// Output from elsewhere comes after the listing and its prompt, as it did when a listing held the
// window until it was complete: what is left of the listing goes in at once.
void Terminal::complete_listing()
{
    while (listing()) {
        const QStringList names = next_names(*names_to_list, INT_MAX);
        if (!names.isEmpty())
            add_paragraphs(names.join(QChar::ParagraphSeparator));
        end_listing(); // the keys typed meanwhile may start another listing
    }
}

// The keys typed while a listing went in, in order, as if typed now; one of them may start another
// listing, and the rest then wait for that one.
void Terminal::handle_waiting_keys()
{
    while (!waiting_keys.empty() && !listing()) {
        const std::unique_ptr<QKeyEvent> key = std::move(waiting_keys.front());
        waiting_keys.pop_front();
        Terminal::keyPressEvent(key.get());
    }
}

void Terminal::run_script_command(const QStringList &words)
{
    const QString script = words.mid(1).join(QLatin1Char(' '));
    if (script.isEmpty() || !QFileInfo(script).isFile()) {
        append(QStringLiteral("File not found"));
        return;
    }
    run_python(script);
}

void Terminal::run_python(const QString &script)
{
    complete_listing();
    // While the script runs, the window stays painted and takes no other input: the script's
    // standard input is the IDE's own, so nothing typed here could reach it, and nothing typed
    // here may land anywhere once it has ended. One line says so, and goes once it has ended.
    const int running_line = end_position();
    append(QStringLiteral("[%1 is running: %2 stops it; keys typed here do not reach it]")
               .arg(script, stop_key.toString(QKeySequence::NativeText)));
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    ChildProcess::Result result;
    QStringList unused; // what the user gave the window meanwhile
    {
        InputBlock block(stop_key);
        connect(&block, &InputBlock::stop_requested, this, [] { ChildProcess::stop(); });
        result = ChildProcess::run(QStringLiteral("python"), {script}, shown_output, -1,
                                   ScriptProcesses::environment());
        if (block.typed())
            unused.append(QStringLiteral("keys typed"));
        if (block.clicked())
            unused.append(QStringLiteral("clicks"));
        if (block.received_drop())
            unused.append(QStringLiteral("drops"));
    }
    QTextCursor running(document());
    running.setPosition(running_line);
    running.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    running.removeSelectedText();

    if (!result.started) {
        append(QStringLiteral("Cannot start python: %1").arg(result.error));
    } else {
        append(with_long_lines_cut(
            with_omission(result.standard_output, result.standard_output_omitted)));
        append(with_long_lines_cut(
            with_omission(result.standard_error, result.standard_error_omitted)));
        if (result.undecodable_output)
            append(QStringLiteral("python printed bytes that are not text in the system's "
                                  "encoding; they are shown as \uFFFD"));
        if (result.stopped || result.signal != 0)
            append(ending_of(script, result));
    }
    if (!unused.isEmpty()) {
        const QString last = unused.takeLast();
        const QString what =
            unused.isEmpty() ? last
                             : unused.join(QLatin1String(", ")) + QStringLiteral(" and ") + last;
        append(QStringLiteral("[%1 while %2 ran were not used]").arg(what, script));
    }
}
