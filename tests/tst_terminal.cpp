#include "requiredprogram.h"
#include "temporaryworkingdirectory.h"
#include "terminal/terminal.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

// Each test runs in a fresh temporary working directory holding a few scripts and folders; the
// previous working directory is restored afterwards.
class tst_Terminal : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() before and cleanup() after a test function, once per data row, so the
    // rows of one table do not influence each other either.
    void init();
    void cleanup();

    void startsWithHeaderAndPrompt();
    void commands_data();
    void commands();
    void changeDirectory_data();
    void changeDirectory();
    void listIgnoresArgumentsAndShowsHiddenEntries();
    void listShowsOneParagraphPerEntryInTheSystemsOrder_data();
    void listShowsOneParagraphPerEntryInTheSystemsOrder();
    void keysTypedWhileAListingGoesInWaitForItsPrompt_data();
    void keysTypedWhileAListingGoesInWaitForItsPrompt();
    void outputFromElsewhereComesAfterAListing_data();
    void outputFromElsewhereComesAfterAListing();
    void listRemovedDirectory();
    void cdDotInRemovedDirectoryFails();
    void clearLeavesOnlyHeaderAndPrompt_data();
    void clearLeavesOnlyHeaderAndPrompt();
    void pythonCannotStart();
    void largeOutputShowsBeginningAndEnd();
    void longLineIsShownUpToALimit();
    void keys_data();
    void keys();
    void keypadEnterRunsTheCommand();
    void pasteAndDropLandInTheInput_data();
    void pasteAndDropLandInTheInput();
    void longOutputEndingInOneLongLineShowsItsEnd();
    void endBySignalIsTold_data();
    void endBySignalIsTold();
    void ctrlCStopsTheScriptAndOtherKeysAreDropped();
    void undoStaysInTheCurrentInput_data();
    void undoStaysInTheCurrentInput();

private:
    void write_file(const QString &name, const QByteArray &content);
    void type(const QString &text);
    static void type_keys(QWidget *widget, const QString &keys);
    QStringList start_long_listing(int &first);
    QStringList paragraphs_from(int first) const;
    QString enter_removed_directory();
    QString header() const;
    QString input() const;
    void select(int anchor, int position);

    // A pointer, so that init() and cleanup() decide when the directory is entered and left,
    // rather than the lifetime of the test object.
    std::unique_ptr<TemporaryWorkingDirectory> dir;
    // Owned by the test and without a parent: made in init(), deleted in cleanup().
    Terminal *terminal = nullptr;
};

void tst_Terminal::init()
{
    // Must come first: the names below are relative to the new directory, and the terminal shows
    // the current path in its header as soon as it exists.
    dir = std::make_unique<TemporaryWorkingDirectory>();
    QVERIFY(dir->isValid());
    write_file(QStringLiteral("a.py"), "print('hi')\n");
    // The space in the name shows that python takes the rest of the line as one file name.
    write_file(QStringLiteral("my script.py"), "print('spaced')\n");
    write_file(QStringLiteral("err.py"), "import sys\nsys.stderr.write('oops\\n')\n");
    // Tags and an entity in the output reveal whether the terminal interprets it as rich text
    // instead of inserting it literally.
    write_file(QStringLiteral("markup.py"), "print('<b>bold</b> &amp;')\n");
    write_file(QStringLiteral("file.txt"), "");
    // "My Folder" proves that cd stops at the first space. "sub" serves as a cd target, as a
    // folder given to python and as a PATH entry holding no programs.
    QDir().mkdir(QStringLiteral("My Folder"));
    QDir().mkdir(QStringLiteral("sub"));
    terminal = new Terminal;
}

void tst_Terminal::cleanup()
{
    // The terminal goes before its working directory does, the reverse of the order in init().
    delete terminal;
    dir.reset();
}

// Opening with WriteOnly replaces earlier content. The file is closed when the function returns,
// so the content is complete before a script or listing needs it.
void tst_Terminal::write_file(const QString &name, const QByteArray &content)
{
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

void tst_Terminal::type(const QString &text)
{
    QTest::keyClicks(terminal, text);
}

QString tst_Terminal::header() const
{
    // Read at the time of the call, so after a successful cd it gives the new header. It is of no
    // use in a removed folder, where there is no current path to read; the test for that case uses
    // a path saved earlier.
    return QStringLiteral("Terminal - ") + QDir::toNativeSeparators(QDir::currentPath());
}

QString tst_Terminal::input() const
{
    // Offsets in the plain text equal cursor positions in the document, because a paragraph break
    // counts as one character in both. That is why min_edit_pos can index the string.
    return terminal->toPlainText().mid(terminal->min_edit_pos);
}

// Selects from `anchor` to `position`; a negative offset counts from the end of the document (-1 is
// the end itself).
void tst_Terminal::select(int anchor, int position)
{
    const int end = terminal->toPlainText().size();
    // With a text of 100 characters ending in "abc", -1 gives 100, the end, and -4 gives 97, the
    // start of "abc". Zero and above are used as they are.
    const auto resolve = [end](int offset) { return offset < 0 ? end + 1 + offset : offset; };
    QTextCursor cursor = terminal->textCursor();
    // The first call moves anchor and position together, the second moves the position alone. A
    // position before the anchor therefore gives a backward selection, which some key tests depend
    // on.
    cursor.setPosition(resolve(anchor));
    cursor.setPosition(resolve(position), QTextCursor::KeepAnchor);
    terminal->setTextCursor(cursor);
}

void tst_Terminal::startsWithHeaderAndPrompt()
{
    const QString expected = header() + QStringLiteral("\n> ");
    QCOMPARE(terminal->toPlainText(), expected);
#ifdef Q_OS_WIN
    // The native form: a drive and backslashes, as Windows writes a path.
    QVERIFY2(QRegularExpression(QStringLiteral("^Terminal - [A-Za-z]:\\\\[^/]*$"))
                 .match(terminal->header_text.trimmed())
                 .hasMatch(),
             qPrintable(terminal->header_text));
#endif
    // The editable part starts exactly at the end of the text: the input is empty and the cursor
    // stands where typing goes.
    QCOMPARE(terminal->min_edit_pos, expected.size());
    QCOMPARE(terminal->textCursor().position(), expected.size());
    // The toolkit's look: its font, family, size and weight, and no style sheet.
    const QFont font = terminal->font();
    // Asking with the widget takes into account a default font that the platform sets for this
    // kind of widget, which the plain application font could miss.
    const QFont standard = QApplication::font(terminal);
    QCOMPARE(font.family(), standard.family());
    QCOMPARE(font.pointSizeF(), standard.pointSizeF());
    QCOMPARE(font.weight(), standard.weight());
    QCOMPARE(font.style(), standard.style());
    QCOMPARE(terminal->styleSheet(), QString());
}

void tst_Terminal::commands_data()
{
    QTest::addColumn<QString>("command");
    // The text includes the line break after its last paragraph, because commands() appends the
    // header directly to it.
    QTest::addColumn<QString>("output"); // paragraphs between the command line and the new header

    QTest::newRow("empty") << QString() << QString();
    // White space alone counts as no command: a new header and prompt follow, without an error.
    QTest::newRow("blank") << QStringLiteral(" \t ") << QString();
    QTest::newRow("upper-case cd")
        << QStringLiteral("CD ..") << QStringLiteral("Unknown command\n");
    QTest::newRow("unknown") << QStringLiteral("dir") << QStringLiteral("Unknown command\n");
    QTest::newRow("cd alone") << QStringLiteral("cd") << QStringLiteral("Directory not found\n");
    // The first word alone is the folder, so this looks for "My", which does not exist, although
    // "My Folder" does.
    QTest::newRow("cd takes one word")
        << QStringLiteral("cd My Folder") << QStringLiteral("Directory not found\n");
    QTest::newRow("cd missing") << QStringLiteral("cd nowhere")
                                << QStringLiteral("Directory not found\n");
    QTest::newRow("cd to a file") << QStringLiteral("cd file.txt")
                                  << QStringLiteral("Directory not found\n");
    QTest::newRow("python alone") << QStringLiteral("python") << QStringLiteral("File not found\n");
    // No quoting is undone: the file sought has the quote characters in its name.
    QTest::newRow("python quotes are literal")
        << QStringLiteral("python \"a.py\"") << QStringLiteral("File not found\n");
    QTest::newRow("python on a folder")
        << QStringLiteral("python sub") << QStringLiteral("File not found\n");
    // The script's output ends in a line break (an empty paragraph), then its empty stderr.
    QTest::newRow("python hi") << QStringLiteral("python a.py") << QStringLiteral("hi\n\n\n");
    QTest::newRow("python with two spaces")
        << QStringLiteral("python  a.py") << QStringLiteral("hi\n\n\n");
    QTest::newRow("python name with a space")
        << QStringLiteral("python my script.py") << QStringLiteral("spaced\n\n\n");
    // A script's result is its stdout, a line break, its stderr and another line break. Here
    // stdout is empty, so the text is "" + "\n" + "oops\n" + "\n"; for a.py it is "hi\n" + "\n" +
    // "" + "\n".
    QTest::newRow("python stderr only")
        << QStringLiteral("python err.py") << QStringLiteral("\noops\n\n");
    QTest::newRow("python output is plain text")
        << QStringLiteral("python markup.py") << QStringLiteral("<b>bold</b> &amp;\n\n\n");
}

void tst_Terminal::commands()
{
    QFETCH(QString, command);
    QFETCH(QString, output);
    // The rows that end in "File not found" need no interpreter, so they still run on a machine
    // without python; the rows expecting script output are skipped there.
    if (command.startsWith(QLatin1String("python")) && output != QLatin1String("File not found\n"))
        SKIP_WITHOUT_PROGRAM("python");
    QSignalSpy changed(terminal, &Terminal::directory_changed);
    const QString before = terminal->toPlainText();

    type(command);
    QTest::keyClick(terminal, Qt::Key_Return);

    // The old text already ends in the prompt "> ", so the command follows it without a break.
    // Comparing the whole document also catches any change to earlier paragraphs.
    const QString expected =
        before + command + QLatin1Char('\n') + output + header() + QStringLiteral("\n> ");
    QCOMPARE(terminal->toPlainText(), expected);
    QCOMPARE(terminal->min_edit_pos, expected.size());
    QCOMPARE(input(), QString());
    // No row here changes the directory, the failing cd rows included, so the signal must stay
    // silent and the current path must be the start directory.
    QCOMPARE(changed.count(), 0);
    QCOMPARE(QDir::currentPath(), dir->path());
}

void tst_Terminal::changeDirectory_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("target"); // relative to the start directory

    QTest::newRow("relative") << QStringLiteral("cd sub") << QStringLiteral("sub");
    QTest::newRow("parent") << QStringLiteral("cd ..") << QStringLiteral("..");
    QTest::newRow("extra words ignored")
        << QStringLiteral("cd sub and more") << QStringLiteral("sub");
    // Uses the system's temporary folder, which exists outside the test's own directory, to give
    // cd a path that does not depend on where it starts.
    QTest::newRow("absolute") << QStringLiteral("cd %1/sub").arg(QDir::tempPath())
                              << QStringLiteral("%1/sub").arg(QDir::tempPath());
}

void tst_Terminal::changeDirectory()
{
    QFETCH(QString, command);
    QFETCH(QString, target);
    // The relative targets are there already: "sub" comes from init() and ".." is the parent.
    // mkpath() also succeeds when the folder exists.
    if (target.startsWith(QDir::tempPath())) // an absolute target: make it exist
        QDir().mkpath(target);
    // Has to be worked out before the command runs: the target is relative to the start directory,
    // and after "cd sub" the same word would mean sub/sub, for which the result is empty. The
    // canonical form has no ".." or symbolic links left.
    const QString expectedPath = QDir(target).canonicalPath();
    const QString before = terminal->toPlainText();
    QSignalSpy changed(terminal, &Terminal::directory_changed);

    type(command);
    QTest::keyClick(terminal, Qt::Key_Return);

    QCOMPARE(QDir::currentPath(), expectedPath);
    const QString path = QDir::toNativeSeparators(expectedPath);
    // The terminal keeps the path in native form, and the header and the signal's argument must
    // use the same string.
    QCOMPARE(terminal->current_path, path);
    QCOMPARE(terminal->toPlainText(),
             before + command + QStringLiteral("\nTerminal - ") + path + QStringLiteral("\n> "));
    // One successful cd gives one signal, not one for each part of the path or for the redrawn
    // header.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toString(), path);
}

void tst_Terminal::listIgnoresArgumentsAndShowsHiddenEntries()
{
    write_file(QStringLiteral(".hidden"), "");
    QStringList expected = {QStringLiteral(".hidden"),   QStringLiteral("a.py"),
                            QStringLiteral("err.py"),    QStringLiteral("file.txt"),
                            QStringLiteral("markup.py"), QStringLiteral("my script.py"),
                            QStringLiteral("My Folder"), QStringLiteral("sub")};
    // The order of a listing is up to the system, so both sides are sorted before the comparison.
    expected.sort();
    for (const QString &command : {QStringLiteral("ls"), QStringLiteral("ls -l")}) {
        // Taken before typing, so the text from here on starts with the command itself, directly
        // after the old prompt.
        const int start = terminal->toPlainText().size();
        type(command);
        QTest::keyClick(terminal, Qt::Key_Return);
        QStringList lines = terminal->toPlainText().mid(start).split(QLatin1Char('\n'));
        // Peels off what surrounds the entries: the command in front, then the prompt and the
        // header from the back. What is left must be exactly the entries, with no extra paragraph.
        QCOMPARE(lines.takeFirst(), command);
        QCOMPARE(lines.takeLast(), QStringLiteral("> "));
        QCOMPARE(lines.takeLast(), header());
        lines.sort();
        QCOMPARE(lines, expected);
    }
}

void tst_Terminal::listShowsOneParagraphPerEntryInTheSystemsOrder_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::newRow("empty folder") << QStringList();
    QStringList many;
    for (int i = 0; i < 2000; ++i)
        many.append(QStringLiteral("entry %1.py").arg(i));
    QTest::newRow("2,000 entries") << many;
    for (int i = 2000; i < 5000; ++i)
        many.append(QStringLiteral("entry %1.py").arg(i));
    QTest::newRow("5,000 entries, in parts") << many;
#ifdef Q_OS_UNIX
    // A line break in a name starts a paragraph, as it would anywhere in output; a carriage
    // return at the end of a name must not join the break between two names into one.
    QTest::newRow("line breaks in names")
        << QStringList{QStringLiteral("ends in cr\r"), QStringLiteral("cr\rinside"),
                       QStringLiteral("two\nlines"), QStringLiteral("\r"), QStringLiteral("plain")};
#endif
}

void tst_Terminal::listShowsOneParagraphPerEntryInTheSystemsOrder()
{
    QFETCH(QStringList, names);
    QVERIFY(QDir().mkdir(QStringLiteral("listed")));
    for (const QString &name : names)
        write_file(QStringLiteral("listed/") + name, "");
    type(QStringLiteral("cd listed"));
    QTest::keyClick(terminal, Qt::Key_Return);
    const int first = terminal->document()->blockCount(); // the paragraph after the prompt

    type(QStringLiteral("ls"));
    QTest::keyClick(terminal, Qt::Key_Return);
    QTRY_VERIFY(!terminal->listing());
    QStringList expected;
    for (const QString &name : QDir().entryList(
             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted))
        expected += name.split(QRegularExpression(QStringLiteral("[\r\n]")));
    expected << header() << terminal->prompt;
    QCOMPARE(paragraphs_from(first), expected);
    const int end = terminal->document()->characterCount() - 1;
    QCOMPARE(terminal->textCursor().position(), end);
    QCOMPARE(terminal->min_edit_pos, end);
    QVERIFY(!terminal->isReadOnly());
    QVERIFY(terminal->document()->isUndoRedoEnabled());
}

// The document's paragraphs from number `first` to the end.
QStringList tst_Terminal::paragraphs_from(int first) const
{
    QStringList shown;
    for (QTextBlock block = terminal->document()->findBlockByNumber(first); block.isValid();
         block = block.next())
        shown.append(block.text());
    return shown;
}

// Goes into a new folder of 5,000 entries, more than go in at once, and starts `ls` there; returns
// the paragraphs the listing is to show, followed by the header and the prompt after it, and sets
// `first` to the number of the listing's first paragraph.
QStringList tst_Terminal::start_long_listing(int &first)
{
    if (!QDir().mkdir(QStringLiteral("long")))
        return {};
    for (int i = 0; i < 5000; ++i)
        write_file(QStringLiteral("long/name_%1.py").arg(i), "");
    type(QStringLiteral("cd long"));
    QTest::keyClick(terminal, Qt::Key_Return);
    QStringList expected = QDir().entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    expected << header() << terminal->prompt;
    type(QStringLiteral("ls"));
    first = terminal->document()->blockCount();
    QTest::keyClick(terminal, Qt::Key_Return);
    return expected;
}

// Types `keys` into `widget`, without a turn of the event loop: characters as themselves, "\n" as
// Return, "\b" as Backspace, "\t" as Tab, "^X" as Ctrl+X.
void tst_Terminal::type_keys(QWidget *widget, const QString &keys)
{
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const QChar key = keys.at(i);
        if (key == QLatin1Char('^'))
            QTest::keyClick(widget, keys.at(++i).toLatin1(), Qt::ControlModifier);
        else if (key == QLatin1Char('\n'))
            QTest::keyClick(widget, Qt::Key_Return);
        else if (key == QLatin1Char('\b'))
            QTest::keyClick(widget, Qt::Key_Backspace);
        else if (key == QLatin1Char('\t'))
            QTest::keyClick(widget, Qt::Key_Tab);
        else
            QTest::keyClick(widget, key.toLatin1());
    }
}

// A long listing goes in a part at a time. Keys typed meanwhile wait for the prompt after it and
// then count as typed there, in order: none is lost, none lands in the listing or edits it, a
// Return among them runs its command after the listing, Tab stays in the terminal. Nothing else
// edits the listing meanwhile either.
void tst_Terminal::keysTypedWhileAListingGoesInWaitForItsPrompt_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QStringList>("after"); // the paragraphs after the listing's header and prompt

    QTest::newRow("letters") << "abc" << QStringList{};
    QTest::newRow("backspace at the prompt, then letters") << "\b\b\bxy" << QStringList{};
    QTest::newRow("tab") << "a\tb" << QStringList{};
    QTest::newRow("undo") << "ab^z" << QStringList{};
    QTest::newRow("paste") << "^v" << QStringList{};
    QTest::newRow("select all, then a letter") << "^aq" << QStringList{};
    QTest::newRow("a command") << "cd ..\nok"
                               << QStringList{QStringLiteral("Terminal - %1"),
                                              QStringLiteral("> ok")};
    QTest::newRow("another listing") << "ls\nz" << QStringList{QStringLiteral("listing again")};
}

void tst_Terminal::keysTypedWhileAListingGoesInWaitForItsPrompt()
{
    QFETCH(QString, keys);
    QFETCH(QStringList, after);
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    // A window with something else to take the focus, so that Tab could move it away.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *other = new QLineEdit;
    layout->addWidget(terminal);
    layout->addWidget(other);
    const auto keep_terminal = qScopeGuard([this] { terminal->setParent(nullptr); });
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    terminal->setFocus();
    int first = 0;
    const QStringList listed = start_long_listing(first);
    QVERIFY(!listed.isEmpty());
    QVERIFY(terminal->listing()); // still going in
    const int shown = terminal->document()->blockCount();

    type_keys(terminal, keys);
    QCOMPARE(terminal->document()->blockCount(), shown); // the keys wait
    terminal->paste(); // as a middle click would: nothing can be edited meanwhile
    QTRY_VERIFY(!terminal->listing());
    QCOMPARE(window.focusWidget(), terminal); // the window's own: Tab did not move it away
    QCOMPARE(other->text(), QString());

    QStringList shown_after = paragraphs_from(first);
    QCOMPARE(shown_after.mid(0, listed.size() - 1), listed.mid(0, listed.size() - 1));
    const QString typed = shown_after.at(listed.size() - 1);
    shown_after = shown_after.mid(listed.size());
    // What the keys leave at the listing's prompt, as the terminal takes them when nothing goes in.
    QTextEdit reference;
    reference.setAcceptRichText(false);
    type_keys(&reference, keys.section(QLatin1Char('\n'), 0, 0));
    QCOMPARE(typed, terminal->prompt + reference.toPlainText());
    if (after == QStringList{QStringLiteral("listing again")}) {
        QTRY_VERIFY(!terminal->listing());
        shown_after = paragraphs_from(first + listed.size());
        QCOMPARE(shown_after.mid(0, listed.size() - 2), listed.mid(0, listed.size() - 2));
        after = {header(), QStringLiteral("> z")};
        shown_after = shown_after.mid(listed.size() - 2);
    } else if (!after.isEmpty()) {
        after.first() = after.first().arg(QDir::toNativeSeparators(dir->path()));
    }
    QCOMPARE(shown_after, after);
}

// Output from elsewhere during a listing (a Run, a message, Ctrl+L) comes after the listing and
// its prompt, with the keys typed before it handled first, as when the listing held the window.
// Clearing ends the listing where it is: the terminal then holds one header and one prompt.
void tst_Terminal::outputFromElsewhereComesAfterAListing_data()
{
    QTest::addColumn<QString>("output"); // "clear", or the paragraph appended

    QTest::newRow("a message") << QStringLiteral("message");
    QTest::newRow("clear") << QStringLiteral("clear");
}

void tst_Terminal::outputFromElsewhereComesAfterAListing()
{
    QFETCH(QString, output);
    int first = 0;
    const QStringList listed = start_long_listing(first);
    QVERIFY(terminal->listing());
    type(QStringLiteral("abc"));

    if (output == QLatin1String("clear")) {
        terminal->clear();
        terminal->insert_prompt();
        QVERIFY(!terminal->listing());
        QCoreApplication::processEvents(); // a part that would still come
        QCOMPARE(terminal->toPlainText(), header() + QStringLiteral("\n> "));
        return;
    }
    terminal->append(output);
    terminal->insert_prompt();
    QVERIFY(!terminal->listing());
    QStringList expected = listed;
    expected.last() += QStringLiteral("abc");
    expected << output << header() << terminal->prompt;
    QCOMPARE(paragraphs_from(first), expected);
    QCOMPARE(terminal->min_edit_pos, terminal->document()->characterCount() - 1);
}

// Makes a folder, goes into it with cd and removes it; returns its path, or nothing on failure.
QString tst_Terminal::enter_removed_directory()
{
    if (!QDir().mkdir(QStringLiteral("doomed")))
        return {};
    type(QStringLiteral("cd doomed"));
    QTest::keyClick(terminal, Qt::Key_Return);
    QString doomed = terminal->current_path;
    if (!QDir(dir->path()).rmdir(QStringLiteral("doomed")))
        return {};
    return doomed;
}

void tst_Terminal::listRemovedDirectory()
{
#ifdef Q_OS_WIN
    QSKIP("Windows removes no folder that is a process's working directory");
#endif
    const QString doomed = enter_removed_directory();
    QVERIFY(!doomed.isEmpty());

    type(QStringLiteral("ls"));
    QTest::keyClick(terminal, Qt::Key_Return);
    const QStringList lines = terminal->toPlainText().split(QLatin1Char('\n'));
    // The last three lines are the message, the header and the prompt, so the message is third
    // from the end.
    QCOMPARE(lines.at(lines.size() - 3),
             QStringLiteral("Cannot list %1: the folder no longer exists").arg(doomed));
    QCOMPARE(lines.last(), QStringLiteral("> "));
}

// Inside a removed folder "cd ." is accepted by the system, but what it leads to has no path.
void tst_Terminal::cdDotInRemovedDirectoryFails()
{
#ifdef Q_OS_WIN
    QSKIP("Windows removes no folder that is a process's working directory");
#endif
    const QString doomed = enter_removed_directory();
    QVERIFY(!doomed.isEmpty());
    QSignalSpy changed(terminal, &Terminal::directory_changed);

    type(QStringLiteral("cd ."));
    QTest::keyClick(terminal, Qt::Key_Return);
    const QStringList lines = terminal->toPlainText().split(QLatin1Char('\n'));
    // The last four lines are the command, the error, a header that still names the old path, and
    // the prompt.
    QCOMPARE(lines.mid(lines.size() - 4),
             (QStringList{QStringLiteral("> cd ."), QStringLiteral("Directory not found"),
                          QStringLiteral("Terminal - ") + doomed, QStringLiteral("> ")}));
    // A cd that ends nowhere must leave the remembered path as it was and announce nothing.
    QCOMPARE(terminal->current_path, doomed);
    QCOMPARE(changed.count(), 0);
}

void tst_Terminal::clearLeavesOnlyHeaderAndPrompt_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("cls") << QStringLiteral("cls");
    QTest::newRow("clear") << QStringLiteral("clear");
}

void tst_Terminal::clearLeavesOnlyHeaderAndPrompt()
{
    QFETCH(QString, command);
    // Fills the document first, so there is output to clear. The command line of the clearing
    // command has to vanish with it.
    type(QStringLiteral("ls"));
    QTest::keyClick(terminal, Qt::Key_Return);
    type(command);
    QTest::keyClick(terminal, Qt::Key_Return);
    const QString expected = header() + QStringLiteral("\n> ");
    QCOMPARE(terminal->toPlainText(), expected);
    QCOMPARE(terminal->min_edit_pos, expected.size());
}

void tst_Terminal::pythonCannotStart()
{
    // The empty folder "sub" becomes the whole search path, so no python is found there. The
    // script a.py does exist, which makes this a failure to start rather than "File not found".
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(dir->filePath(QStringLiteral("sub"))));
    type(QStringLiteral("python a.py"));
    QTest::keyClick(terminal, Qt::Key_Return);
    // Restored before the checks, because a failing check returns at once and would leave the
    // changed PATH to the tests that follow in this process.
    qputenv("PATH", path);

    const QStringList lines = terminal->toPlainText().split(QLatin1Char('\n'));
    QVERIFY2(lines.at(lines.size() - 3).startsWith(QLatin1String("Cannot start python: ")),
             qPrintable(lines.at(lines.size() - 3)));
    // The error must directly follow the command line, without the empty paragraphs that a
    // script's output brings.
    QCOMPARE(lines.at(lines.size() - 4), QStringLiteral("> python a.py"));
}

// Output of ordinary size is shown whole (see the commands above); of very large output the
// terminal shows the first and the last 2,000 lines and one line telling what lies between.
void tst_Terminal::largeOutputShowsBeginningAndEnd()
{
    SKIP_WITHOUT_PROGRAM("python");
    write_file(QStringLiteral("many.py"), "for i in range(10000):\n    print('line', i)\n");
    type(QStringLiteral("python many.py"));
    QTest::keyClick(terminal, Qt::Key_Return);

    QStringList expected;
    for (int i = 0; i < 2000; ++i)
        expected.append(QStringLiteral("line %1").arg(i));
    // 6,000 lines "line NNNN\n" of 10 bytes each
    expected.append(QStringLiteral("[... 6000 lines (58.59 KiB) of output left out ...]"));
    for (int i = 8000; i < 10000; ++i)
        expected.append(QStringLiteral("line %1").arg(i));
    // The two empty strings are the end of the script's last line and its empty stderr, as with
    // small output.
    expected += {QString(), QString(), header(), QStringLiteral("> ")};
    QStringList lines = terminal->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(lines.takeFirst(), header());
    QCOMPARE(lines.takeFirst(), QStringLiteral("> python many.py"));
    QCOMPARE(lines, expected);
}

void tst_Terminal::longLineIsShownUpToALimit()
{
    SKIP_WITHOUT_PROGRAM("python");
    write_file(QStringLiteral("wide.py"), "print('y' * 30000)\nprint('short')\n");
    type(QStringLiteral("python wide.py"));
    QTest::keyClick(terminal, Qt::Key_Return);

    const QStringList lines = terminal->toPlainText().split(QLatin1Char('\n'));
    // Skips the header and the command line. Of 30,000 characters 10,000 are shown and 20,000
    // counted as left out; the line after it is unaffected, as the limit is per line.
    QCOMPARE(lines.mid(2),
             (QStringList{QString(10000, QLatin1Char('y')) +
                              QStringLiteral(" [... 20000 characters of this line left out ...]"),
                          QStringLiteral("short"), QString(), QString(), header(),
                          QStringLiteral("> ")}));
}

// Key handling. The terminal holds the history "Terminal - …\n> ls" followed by output and a new
// prompt with "abc" typed; `anchor` and `position` (negative: counted from the end of the
// document; otherwise from its start) set the selection before `key` is pressed.
void tst_Terminal::keys_data()
{
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("presses");
    QTest::addColumn<QString>("expectedInput");
    QTest::addColumn<QString>("selected");

    // The columns are declared as int, and a value put into a row must have exactly the column's
    // type, hence the casts of keys and modifiers here and back again in keys().
    const int none = Qt::NoModifier;
    // Offset 3 lies inside the word "Terminal" of the header. The letter neither goes there nor is
    // added to "abc"; it replaces the input as if that had been selected.
    QTest::newRow("typing in the history replaces the input")
        << 3 << 3 << int(Qt::Key_X) << none << 1 << QStringLiteral("x") << QString();
    QTest::newRow("Ctrl alone in the history selects the input")
        << 0 << 5 << int(Qt::Key_Control) << int(Qt::ControlModifier) << 1 << QStringLiteral("abc")
        << QStringLiteral("abc");
    QTest::newRow("Shift alone in the history selects the input")
        << 2 << 2 << int(Qt::Key_Shift) << int(Qt::ShiftModifier) << 1 << QStringLiteral("abc")
        << QStringLiteral("abc");
    QTest::newRow("Backspace at the prompt does nothing")
        << -4 << -4 << int(Qt::Key_Backspace) << none << 1 << QStringLiteral("abc") << QString();
    QTest::newRow("Backspace in the input edits it")
        << -1 << -1 << int(Qt::Key_Backspace) << none << 1 << QStringLiteral("ab") << QString();
    // The selection runs from the header to just before "c". The whole input goes, "c" included,
    // and the selected part of the history stays.
    QTest::newRow("Backspace with a selection into the history deletes the input")
        << 4 << -2 << int(Qt::Key_Backspace) << none << 1 << QString() << QString();
    QTest::newRow("Delete with a selection into the history deletes the input")
        << -2 << 4 << int(Qt::Key_Delete) << none << 1 << QString() << QString();
    QTest::newRow("Delete at the end does nothing")
        << -1 << -1 << int(Qt::Key_Delete) << none << 1 << QStringLiteral("abc") << QString();
    // The cursor stands at the start of the input, as in the row for Backspace at the prompt, but
    // with "abc" selected. The key is ignored there, and the selection must survive as well.
    QTest::newRow("Backspace on the input selected backwards does nothing")
        << -1 << -4 << int(Qt::Key_Backspace) << none << 1 << QStringLiteral("abc")
        << QStringLiteral("abc");
    // Pressing again once the input is empty must not eat into the prompt.
    QTest::newRow("Backspace from the history, then on the empty input")
        << 0 << 6 << int(Qt::Key_Backspace) << none << 3 << QString() << QString();
}

void tst_Terminal::keys()
{
    QFETCH(int, anchor);
    QFETCH(int, position);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, presses);
    QFETCH(QString, expectedInput);
    QFETCH(QString, selected);

    type(QStringLiteral("ls"));
    QTest::keyClick(terminal, Qt::Key_Return);
    type(QStringLiteral("abc"));
    // Taken after "abc" was typed but cut at min_edit_pos, so it ends with the prompt and leaves
    // the input out.
    const QString history = terminal->toPlainText().left(terminal->min_edit_pos);
    select(anchor, position); // -1 is the end of the document, -4 the start of "abc"

    for (int i = 0; i < presses; ++i)
        QTest::keyClick(terminal, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // Cuts at the current min_edit_pos, so a boundary that moved shows up here as well as a
    // changed text.
    QCOMPARE(terminal->toPlainText().left(terminal->min_edit_pos), history);
    QCOMPARE(input(), expectedInput);
    QCOMPARE(terminal->textCursor().selectedText(), selected);
}

// The keypad's Enter runs the command as Return does.
void tst_Terminal::keypadEnterRunsTheCommand()
{
    type(QStringLiteral("ls"));
    QTest::keyClick(terminal, Qt::Key_Enter, Qt::KeypadModifier);
    // The line breaks on both sides make this match a whole line of the listing, so the command
    // must have run.
    QVERIFY(terminal->toPlainText().contains(QStringLiteral("\nmarkup.py\n")));
    QVERIFY(!terminal->toPlainText().contains(QStringLiteral("Unknown command")));
    QCOMPARE(input(), QString());
    QVERIFY(terminal->toPlainText().endsWith(header() + QStringLiteral("\n> ")));
}

// Text pasted or dropped where the history is lands at the end of the input instead; the history
// stays as it was and the next command runs. `anchor` and `position` as in keys_data.
void tst_Terminal::pasteAndDropLandInTheInput_data()
{
    QTest::addColumn<bool>("drop");
    QTest::addColumn<int>("anchor");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("expectedInput");
    QTest::newRow("paste in the history") << false << 3 << 3 << QStringLiteral("abcls");
    // The selection is not replaced, not even its part in the input: "ls" is added after the
    // complete "abc".
    QTest::newRow("paste over a selection reaching into the history")
        << false << 3 << -2 << QStringLiteral("abcls");
    // The cursor is between "b" and "c", and text pasted inside the input stays where the cursor
    // is.
    QTest::newRow("paste in the input") << false << -2 << -2 << QStringLiteral("ablsc");
    QTest::newRow("paste over a selection in the input")
        << false << -4 << -1 << QStringLiteral("ls");
    QTest::newRow("drop on the history") << true << 3 << 3 << QStringLiteral("abcls");
}

void tst_Terminal::pasteAndDropLandInTheInput()
{
    QFETCH(bool, drop);
    QFETCH(int, anchor);
    QFETCH(int, position);
    QFETCH(QString, expectedInput);
    type(QStringLiteral("cd sub"));
    QTest::keyClick(terminal, Qt::Key_Return);
    type(QStringLiteral("abc"));
    const QString history = terminal->toPlainText().left(terminal->min_edit_pos);
    select(anchor, position);

    if (drop) {
        // The window has to be on screen and laid out before the position of the first line means
        // anything.
        terminal->show();
        QVERIFY(QTest::qWaitForWindowExposed(terminal));
        QMimeData data;
        data.setText(QStringLiteral("ls"));
        // Dropped onto the first line, the header.
        const QPoint at = terminal->cursorRect(QTextCursor(terminal->document())).center();
        // Enter, move and drop follow each other as in a real drag, and go to the viewport, whose
        // coordinates cursorRect() uses. The events keep just a pointer to the data, which
        // therefore must outlive them all.
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(terminal->viewport(), &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(terminal->viewport(), &move);
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(terminal->viewport(), &dropped);
    } else {
        QApplication::clipboard()->setText(QStringLiteral("ls"));
        terminal->paste();
    }
    QCOMPARE(terminal->toPlainText().left(terminal->min_edit_pos), history);
    QCOMPARE(input(), expectedInput);

    // The next command still runs.
    terminal->moveCursor(QTextCursor::End);
    // Selects the leftover input so that the typed "ls" replaces it. Were it merely appended, the
    // line would read something like "abclsls" and give "Unknown command".
    QTest::keyClick(terminal, Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("ls"));
    QTest::keyClick(terminal, Qt::Key_Return);
    QVERIFY(!terminal->toPlainText().contains(QStringLiteral("Unknown command")));
    QVERIFY(terminal->toPlainText().endsWith(header() + QStringLiteral("\n> ")));
}

// Of output whose end is one huge line, the end shown is that line, cut like any other.
void tst_Terminal::longOutputEndingInOneLongLineShowsItsEnd()
{
    SKIP_WITHOUT_PROGRAM("python");
    write_file(QStringLiteral("tail.py"),
               "for i in range(5000):\n    print('line', i)\nprint('y' * 300000)\n");
    type(QStringLiteral("python tail.py"));
    QTest::keyClick(terminal, Qt::Key_Return);

    const QStringList lines = terminal->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(lines.mid(lines.size() - 4, 3), (QStringList{QString(), QString(), header()}));
    const QString &last = lines.at(lines.size() - 5);
    QVERIFY2(last.startsWith(QString(10000, QLatin1Char('y')) + QStringLiteral(" [... ")),
             qPrintable(last.left(20) + last.right(60)));
    QVERIFY(last.endsWith(QStringLiteral(" characters of this line left out ...]")));
    QVERIFY2(lines.at(lines.size() - 6).startsWith(QStringLiteral("[... ")),
             qPrintable(lines.at(lines.size() - 6)));
}

// A script ended by a signal gets a line naming it after its output; an ordinary failure none.
void tst_Terminal::endBySignalIsTold_data()
{
    QTest::addColumn<QByteArray>("code");
    QTest::addColumn<QString>("last"); // the last line before the new header
    // The output is flushed because a process ended by a signal does not write out what it still
    // buffers, and "before" would be lost. Reading at address 0 raises the segmentation fault.
    QTest::newRow("segmentation fault")
        << QByteArray("import ctypes\nprint('before', flush=True)\nctypes.string_at(0)\n")
        << QStringLiteral("[crash.py ended by signal 11: Segmentation fault]");
    QTest::newRow("killed")
        << QByteArray("import os\nprint('before', flush=True)\nos.kill(os.getpid(), 9)\n")
        << QStringLiteral("[crash.py ended by signal 9: Killed]");
    // An exit code of 3 is no signal, so no line is expected. A normal exit flushes the output by
    // itself.
    QTest::newRow("ordinary failure")
        << QByteArray("import sys\nprint('before')\nsys.exit(3)\n") << QString();
}

void tst_Terminal::endBySignalIsTold()
{
    SKIP_WITHOUT_PROGRAM("python");
    QFETCH(QByteArray, code);
    QFETCH(QString, last);
    write_file(QStringLiteral("crash.py"), code);
    type(QStringLiteral("python crash.py"));
    QTest::keyClick(terminal, Qt::Key_Return);
    QStringList expected = {header(), QStringLiteral("> python crash.py"), QStringLiteral("before"),
                            QString(), QString()};
    // The extra line comes after the empty paragraph that ends stderr and before the new header.
    if (!last.isEmpty())
        expected += last;
    expected += {header(), QStringLiteral("> ")};
    QCOMPARE(terminal->toPlainText().split(QLatin1Char('\n')), expected);
}

// While a script runs, a line tells how to stop it and that typing does not reach it, Ctrl+C
// pressed in the window stops the script and what it started, and the keys typed before it are
// dropped: they appear nowhere afterwards, and one line after the output says so.
void tst_Terminal::ctrlCStopsTheScriptAndOtherKeysAreDropped()
{
    SKIP_WITHOUT_PROGRAM("python");
    // The child's number is written under a temporary name and then renamed, so the poll finds the
    // file only when it is complete. The child sleeps for 60 seconds, longer than the 10 allowed
    // below, so its end must come from being stopped.
    write_file(QStringLiteral("loop.py"),
               "import subprocess, sys\n"
               "child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'])\n"
               "print('looping', flush=True)\n"
               "open('child.pid.tmp', 'w').write(str(child.pid))\n"
               "import os; os.rename('child.pid.tmp', 'child.pid')\n"
               "while True:\n    pass\n");
    terminal->show();
    terminal->activateWindow();
    // Keys sent to a window reach the widget with the focus, so the window must be active first.
    QVERIFY(QTest::qWaitForWindowActive(terminal));
    QString during;
    qint64 child = 0;
    // The key press that starts the script returns only when the script has ended. The test can
    // act in between because timers still fire while the terminal waits.
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, this, [&] {
        QFile pid(QStringLiteral("child.pid"));
        if (!pid.open(QIODevice::ReadOnly) || pid.size() == 0)
            return;
        // Stopped before the keys are sent, so that they are sent once even if events are handled
        // in between.
        poll.stop();
        child = pid.readAll().toLongLong();
        during = terminal->toPlainText();
        // Sent to the window, the way the platform delivers keys, not straight to the widget as
        // elsewhere. Ctrl+C comes last, so the other three are pressed while the script still
        // runs.
        QTest::keyClick(terminal->windowHandle(), 'l');
        QTest::keyClick(terminal->windowHandle(), 's');
        QTest::keyClick(terminal->windowHandle(), Qt::Key_Return);
        QTest::keyClick(terminal->windowHandle(), Qt::Key_C, Qt::ControlModifier);
    });
    poll.start();
    type(QStringLiteral("python loop.py"));
    QTest::keyClick(terminal, Qt::Key_Return);

    // Zero would mean the timer function never got as far as reading the number, and the rest
    // would have nothing to check.
    QVERIFY(child > 0);
    // The notice is the last text although "looping" was flushed before the number was written:
    // output appears after the script has ended.
    QVERIFY2(during.endsWith(QStringLiteral("> python loop.py\n[loop.py is running: Ctrl+C stops "
                                            "it; keys typed here do not reach it]")),
             qPrintable(during));
    QStringList lines = terminal->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(lines.mid(0, 4), (QStringList{header(), QStringLiteral("> python loop.py"),
                                           QStringLiteral("looping"), QString()}));
    // The rest of the traceback depends on the Python in use, so one line of it stands for the
    // whole.
    QVERIFY(lines.contains(QStringLiteral("KeyboardInterrupt")));
    QCOMPARE(lines.mid(lines.size() - 4),
             (QStringList{QStringLiteral("[loop.py stopped by Ctrl+C]"),
                          QStringLiteral("[keys typed while loop.py ran were not used]"), header(),
                          QStringLiteral("> ")}));
    // The notice is temporary and has to be taken out when the script ends.
    QVERIFY(!terminal->toPlainText().contains(QStringLiteral("is running")));
    const auto gone = [child] {
        QFile status(QStringLiteral("/proc/%1/stat").arg(child));
        if (!status.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = status.readAll();
        // The state letter follows the program name, which is in parentheses and may itself
        // contain some, hence the last one. In "123 (python3) S 1" the ")" is followed by a space,
        // so 2 further on is "S".
        return line.mid(line.lastIndexOf(')') + 2, 1) == "Z"; // a zombie about to be reaped
    };
    // The child may need a moment to end after the terminal is back at its prompt, so this asks
    // repeatedly for up to 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(gone(), 10000);

    // "ls" and Return, typed while the script ran, never come.
    const QString after = terminal->toPlainText();
    // Handles whatever is still queued, so that a late key would show up as a change of the text.
    QCoreApplication::sendPostedEvents(); // what a replay would post
    QCoreApplication::processEvents();
    QCOMPARE(terminal->toPlainText(), after);
    QCOMPARE(input(), QString());
}

// Undo and redo reach only what was typed at the current prompt: never the output, the header or
// the prompt before it. `keys` is a sequence of u (undo), r (Ctrl+Shift+Z) and y (Ctrl+Y).
void tst_Terminal::undoStaysInTheCurrentInput_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("expectedInput");

    const QString ls = QStringLiteral("ls");
    QTest::newRow("undo after output, nothing typed") << ls << QString() << "uuu" << QString();
    // Needs no skip without python: a failed start also ends in a message, a header and a new
    // prompt, and undo must stop there too.
    QTest::newRow("undo after a script's output")
        << "python a.py" << QString() << "uu" << QString();
    QTest::newRow("undo after cd") << "cd sub" << QString() << "u" << QString();
    QTest::newRow("undo after clear") << "clear" << QString() << "uu" << QString();
    QTest::newRow("undo after an unknown command") << "nope" << QString() << "u" << QString();
    // One undo takes back all of "abc", as letters typed in a row form a single step.
    QTest::newRow("undo typed input") << ls << "abc"
                                      << "u" << QString();
    // The first undo empties the input, and the other three must find nothing more to undo.
    QTest::newRow("undo past typed input") << ls << "abc"
                                           << "uuuu" << QString();
    QTest::newRow("undo then redo") << ls << "abc"
                                    << "ur"
                                    << "abc";
    QTest::newRow("undo then Ctrl+Y") << ls << "abc"
                                      << "uy"
                                      << "abc";
    QTest::newRow("redo with nothing undone") << ls << "abc"
                                              << "rry"
                                              << "abc";
    // Undo empties the input, redo brings "abc" back, and the last three undos remove it and then
    // stop at the prompt.
    QTest::newRow("undo, redo, undo again") << ls << "abc"
                                            << "uruuu" << QString();
}

void tst_Terminal::undoStaysInTheCurrentInput()
{
    QFETCH(QString, command);
    QFETCH(QString, typed);
    QFETCH(QString, keys);
    QFETCH(QString, expectedInput);

    type(command);
    QTest::keyClick(terminal, Qt::Key_Return);
    type(typed);
    const QString history = terminal->toPlainText().left(terminal->min_edit_pos);
    // Makes sure the history ends at a fresh prompt, so the comparison after the keys covers the
    // prompt as well.
    QVERIFY(history.endsWith(QStringLiteral("\n> ")));

    for (const QChar key : keys) {
        if (key == QLatin1Char('u'))
            QTest::keyClick(terminal, Qt::Key_Z, Qt::ControlModifier);
        else if (key == QLatin1Char('r'))
            QTest::keyClick(terminal, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        else
            QTest::keyClick(terminal, Qt::Key_Y, Qt::ControlModifier);
    }
    QCOMPARE(terminal->toPlainText().left(terminal->min_edit_pos), history);
    QCOMPARE(input(), expectedInput);

    // The terminal still works: the next command runs and gets its own prompt.
    terminal->moveCursor(QTextCursor::End);
    // With "abc" left in the input, selecting it first makes "ls" replace it instead of giving
    // "abcls".
    if (!input().isEmpty())
        QTest::keyClick(terminal, Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("ls"));
    QTest::keyClick(terminal, Qt::Key_Return);
    // The history is still in front, so what follows it starts with the command just typed.
    const QString after = terminal->toPlainText().mid(history.size());
    QCOMPARE(after.left(2), QStringLiteral("ls"));
    QVERIFY2(after.contains(QStringLiteral("\n") + header() + QStringLiteral("\n> ")),
             qPrintable(after));
    QVERIFY(after.endsWith(QStringLiteral("\n> ")));
    QCOMPARE(input(), QString());
}

// Supplies main() with a QApplication, which widgets require. The class with Q_OBJECT is defined
// in a source file, so the code generated by moc is included after it.
QTEST_MAIN(tst_Terminal)
#include "tst_terminal.moc"
