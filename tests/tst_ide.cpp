#include "app/foldermodel.h"
#include "app/folderreader.h"
#include "app/ide.h"
#include "common/sourcetext.h"
#include "diagnostics/analyzer.h"
#include "editor/editortab.h"
#include "editor/pythonhighlighter.h"
#include "machinepace.h"
#include "requiredprogram.h"
#include "temporaryworkingdirectory.h"
#include "terminal/terminal.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Answers the window's dialogs from a script and records what was asked.
class ScriptedDialogs : public FileDialogs
{
public:
    struct Question
    {
        QString kind;
        QWidget *parent;
        QString caption;
        QString filter;
    };

    QStringList answers;  // taken from the front; an empty answer is a cancel
    QList<bool> discards; // answers to discard_changes, from the front; none left: Cancel
    QList<Question> asked;
    std::function<void()> while_asking; // done while the discard question is open

    QString open_file_name(QWidget *parent, const QString &caption, const QString &filter) override
    {
        return answer({QStringLiteral("open"), parent, caption, filter});
    }
    QString save_file_name(QWidget *parent, const QString &caption) override
    {
        return answer({QStringLiteral("save"), parent, caption, QString()});
    }
    QString existing_directory(QWidget *parent, const QString &caption) override
    {
        return answer({QStringLiteral("folder"), parent, caption, QString()});
    }

    // The question's text is kept as its filter.
    bool discard_changes(QWidget *parent, const QString &caption, const QString &question) override
    {
        asked.append({QStringLiteral("discard"), parent, caption, question});
        if (while_asking)
            while_asking();
        return !discards.isEmpty() && discards.takeFirst();
    }

private:
    QString answer(const Question &question)
    {
        asked.append(question);
        return answers.isEmpty() ? QString() : answers.takeFirst();
    }
};

// Each test runs in a fresh temporary working directory with a fresh window; the previous
// working directory is restored afterwards.
class tst_IDE : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void window();
    void menusAndToolbar();
    void layout();
    void icon();
    void newTabs();
    void closeTabDestroysEditor();
    void analyzerGetsReadyOnlyWithATab();
    void closeTabAsksOnlyForUnsavedText_data();
    void closeTabAsksOnlyForUnsavedText();
    void closeWindowAsksForUnsavedText_data();
    void closeWindowAsksForUnsavedText();
    void closeDuringRunStopsTheScriptThenCloses();
    void closeDuringRunAsksFirstAndCancelLeavesTheScript();
    void closeRequestsWhileAskingChangesNothing();
    void inputDuringARunLandsNowhere_data();
    void inputDuringARunLandsNowhere();
    void keysTypedDuringAPassGoWhereTheyAreAimed();
    void ctrlLClearsTerminalFromEditor();
    void treeShowsNamesWhole();
    void treeFollowsCd();
    void treeShowsAFolderAsTheToolkitDoes();
    void treeKeepsAFolderEnteredAsItIsMade_data();
    void treeKeepsAFolderEnteredAsItIsMade();
    void treeFollowsChangesInItsFolders_data();
    void treeFollowsChangesInItsFolders();
    void folderReaderHandsOverWhatItHasReadEarly();
    void openFolderLeavesWorkingDirectory();
    void openFile_data();
    void openFile();
    void openFileFailure();
    void openPathsInTabs();
    void tabIsTitledWithTheBaseName_data();
    void tabIsTitledWithTheBaseName();
    void editorFontIsConsolasOrAFixedPitchFallback();
    void openRefusesWhatIsNotARegularFile_data();
    void openRefusesWhatIsNotARegularFile();
    void cancelledDialogsDoNothing();
    void doubleClickInTree();
    void saveRoundTrip();
    void saveFailureKeepsTitleAndFile();
    void saveThroughALoopOfLinksChangesNothing();
    void openAndSaveUseTheRealName();
    void saveAndRunTakeTheExactText();
    void withoutTabSaveAndRunDoNothing();
    void run_data();
    void run();
    void runResolvesPathsInWorkingDirectory();
    void runCannotWriteRunsNothing();
    void runReplacesALinkInsteadOfWritingThroughIt();
    void runCannotStartPython();
    void analyzerFailureIsToldInTerminal();
    void aLargeFileIsShownBeforeAllOfItIsIn_data();
    void aLargeFileIsShownBeforeAllOfItIsIn();
    void keysTypedWhileAFileComesInLandWhereTyped();
    void aFileComingInStartsNoAnalysis();
    void aFileInPartsKeepsItsTextExact_data();
    void aFileInPartsKeepsItsTextExact();
    void aFileTooLargeIsRefusedUnread_data();
    void aFileTooLargeIsRefusedUnread();
    void aFileIsCutAtTheLimits_data();
    void aFileIsCutAtTheLimits();
    void closingWhileAFileComesIn();
    void saveAndRunWaitForTheWholeFile();

private:
    QAction *action(const QString &text) const;
    QPlainTextEdit *editor(int index) const;
    QString write_file(const QString &name, const QByteArray &bytes) const;
    QString write_shown(const QByteArray &bytes) const;
    QStringList terminal_lines() const;
    void open_by(const QString &how, const QString &path);

    std::unique_ptr<TemporaryWorkingDirectory> dir;
    IDE *ide = nullptr;
    ScriptedDialogs *dialogs = nullptr;
    Terminal *terminal = nullptr;
    QTabWidget *tabs = nullptr;
    QTreeView *tree = nullptr;
};

void tst_IDE::init()
{
    dir = std::make_unique<TemporaryWorkingDirectory>();
    QVERIFY(dir->isValid());
    ide = new IDE;
    auto scripted = std::make_unique<ScriptedDialogs>();
    dialogs = scripted.get();
    ide->set_dialogs(std::move(scripted));
    terminal = ide->findChild<Terminal *>();
    tabs = ide->findChild<QTabWidget *>();
    tree = ide->findChild<QTreeView *>();
    QVERIFY(terminal && tabs && tree);
}

void tst_IDE::cleanup()
{
    delete ide;
    dir.reset();
}

QAction *tst_IDE::action(const QString &text) const
{
    const auto actions = ide->findChildren<QAction *>();
    for (QAction *candidate : actions) {
        if (candidate->text() == text)
            return candidate;
    }
    return nullptr;
}

QPlainTextEdit *tst_IDE::editor(int index) const
{
    return qobject_cast<QPlainTextEdit *>(tabs->widget(index));
}

QString tst_IDE::write_file(const QString &name, const QByteArray &bytes) const
{
    QFile file(dir->filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(bytes);
    return file.fileName();
}

// Writes `bytes` to large.py and shows the window, exposed, for a file to come into: the path, or
// nothing when either failed.
QString tst_IDE::write_shown(const QByteArray &bytes) const
{
    const QString path = write_file(QStringLiteral("large.py"), bytes);
    ide->show();
    if (path.isEmpty() || !QTest::qWaitForWindowExposed(ide))
        return {};
    return path;
}

QStringList tst_IDE::terminal_lines() const
{
    return terminal->toPlainText().split(QLatin1Char('\n'));
}

void tst_IDE::window()
{
    QCOMPARE(ide->windowTitle(), QStringLiteral("Quillmere IDE"));
    QCOMPARE(ide->size(), QSize(1100, 700));
    QCOMPARE(tabs->count(), 0);
    QVERIFY(tabs->tabsClosable());
    QCOMPARE(terminal->maximumHeight(), 200);
    auto *model = qobject_cast<FolderModel *>(tree->model());
    QVERIFY(model);
    QCOMPARE(model->root_path(), QDir::currentPath());
    QCOMPARE(model->file_path(tree->rootIndex()), QDir::currentPath());
    // The toolkit's file-system model's columns, under its names.
    const QFileSystemModel standard;
    QCOMPARE(model->columnCount(), standard.columnCount());
    for (int column = 0; column < standard.columnCount(); ++column)
        QCOMPARE(model->headerData(column, Qt::Horizontal).toString(),
                 standard.headerData(column, Qt::Horizontal).toString());
}

void tst_IDE::menusAndToolbar()
{
    const auto texts = [](const QList<QAction *> &actions) {
        QStringList result;
        for (const QAction *action : actions)
            result.append(action->text());
        return result;
    };
    const QList<QAction *> menus = ide->menuBar()->actions();
    QCOMPARE(texts(menus), (QStringList{QStringLiteral("File"), QStringLiteral("Run")}));
    QCOMPARE(texts(menus.at(0)->menu()->actions()),
             (QStringList{QStringLiteral("New File (Ctrl+N)"), QStringLiteral("Open File (Ctrl+O)"),
                          QStringLiteral("Open Folder (Ctrl+Shift+O)"),
                          QStringLiteral("Save (Ctrl+S)")}));
    QCOMPARE(texts(menus.at(1)->menu()->actions()), QStringList{QStringLiteral("Run Python (F5)")});

    const QList<QToolBar *> toolbars = ide->findChildren<QToolBar *>();
    QCOMPARE(toolbars.size(), 1);
    QCOMPARE(toolbars.first()->windowTitle(), QStringLiteral("Main"));
    QCOMPARE(texts(toolbars.first()->actions()),
             (QStringList{QStringLiteral("New File (Ctrl+N)"), QStringLiteral("Open File (Ctrl+O)"),
                          QStringLiteral("Save (Ctrl+S)"), QStringLiteral("Run Python (F5)")}));

    const QList<QPair<QString, QString>> shortcuts = {
        {QStringLiteral("New File (Ctrl+N)"), QStringLiteral("Ctrl+N")},
        {QStringLiteral("Open File (Ctrl+O)"), QStringLiteral("Ctrl+O")},
        {QStringLiteral("Open Folder (Ctrl+Shift+O)"), QStringLiteral("Ctrl+Shift+O")},
        {QStringLiteral("Save (Ctrl+S)"), QStringLiteral("Ctrl+S")},
        {QStringLiteral("Run Python (F5)"), QStringLiteral("F5")},
        {QString(), QStringLiteral("Ctrl+L")}};
    for (const auto &[text, keys] : shortcuts) {
        QAction *found = action(text);
        QVERIFY2(found, qPrintable(text));
        QCOMPARE(found->shortcut(), QKeySequence(keys));
        QCOMPARE(found->shortcutContext(), Qt::WindowShortcut);
        QVERIFY(found->icon().isNull());
    }
    QVERIFY(ide->actions().contains(action(QString()))); // Ctrl+L belongs to the window
}

void tst_IDE::layout()
{
    auto *splitter = qobject_cast<QSplitter *>(ide->centralWidget());
    QVERIFY(splitter);
    QCOMPARE(splitter->orientation(), Qt::Horizontal);
    QCOMPARE(splitter->count(), 2);
    QCOMPARE(splitter->widget(0), tree);
    QWidget *right = splitter->widget(1);
    QCOMPARE(right->layout()->itemAt(0)->widget(), tabs);
    QCOMPARE(right->layout()->itemAt(1)->widget(), terminal);
    ide->show();
    QVERIFY(QTest::qWaitForWindowExposed(ide));
    // 250 : 850, give or take a pixel of rounding once the splitter handle is taken off.
    QVERIFY2(qAbs(tree->width() * 850 - right->width() * 250) <= 850,
             qPrintable(QStringLiteral("%1 : %2").arg(tree->width()).arg(right->width())));
}

void tst_IDE::icon()
{
    const QIcon fallback = ide->windowIcon();
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(dir->filePath(QStringLiteral("icon.ico")), "ICO"));
    IDE with_icon;
    QVERIFY(!with_icon.windowIcon().isNull());
    QVERIFY(with_icon.windowIcon().cacheKey() != fallback.cacheKey());
    QCOMPARE(with_icon.windowIcon().pixmap(16).toImage().pixelColor(8, 8), QColor(Qt::red));
}

void tst_IDE::newTabs()
{
    QAction *new_file = action(QStringLiteral("New File (Ctrl+N)"));
    for (int i = 0; i < 3; ++i)
        new_file->trigger();
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(tabs->currentIndex(), 2);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(tabs->tabText(i), QStringLiteral("Untitled"));
        QCOMPARE(editor(i)->toPlainText(), QString());
    }

    ide->new_tab(QStringLiteral("return x\n"), QStringLiteral("a.py"));
    QCOMPARE(tabs->currentIndex(), 3);
    QPlainTextEdit *filled = editor(3);
    QCOMPARE(tabs->tabText(3), QStringLiteral("a.py"));
    QCOMPARE(filled->styleSheet(), QLatin1String(EditorTab::style_sheet));
    QVERIFY(EditorTab::highlighter(filled));
    auto *timer = filled->findChild<QTimer *>(QStringLiteral("analysis_timer"));
    QVERIFY(timer);
    QVERIFY(timer->isSingleShot());
    QCOMPARE(timer->interval(), 1200);

    // Coloured at once, and not waiting for an analysis until the first edit.
    QCoreApplication::processEvents();
    QVERIFY(!filled->document()->firstBlock().layout()->formats().isEmpty());
    QVERIFY(!timer->isActive());
    filled->insertPlainText(QStringLiteral("y"));
    QVERIFY(timer->isActive());
}

// With no tab open there is nothing to check: the analyzer is not asked to get a language server
// ready, when the window opens nor after a cd, but as the first tab opens, and after a cd then.
void tst_IDE::analyzerGetsReadyOnlyWithATab()
{
    auto *analyzer = ide->findChild<Analyzer *>();
    QVERIFY(analyzer);
    if (!analyzer->works_ahead())
        QSKIP("the analyzer of this build does not work ahead");
    const auto helpers = [analyzer] { return analyzer->findChildren<QProcess *>().size(); };
    QCoreApplication::processEvents();
    QVERIFY(QDir().mkdir(dir->filePath(QStringLiteral("sub"))));
    QTest::keyClicks(terminal, QStringLiteral("cd sub"));
    QTest::keyClick(terminal, Qt::Key_Return);
    QCoreApplication::processEvents();
    QCOMPARE(helpers(), 0);
    ide->new_tab();
    QCOMPARE(helpers(), 1);
    ide->new_tab();
    QCOMPARE(helpers(), 1); // once, for the first tab
    QTest::keyClicks(terminal, QStringLiteral("cd .."));
    QTest::keyClick(terminal, Qt::Key_Return);
    QCOMPARE(helpers(), 2);
}

void tst_IDE::closeTabDestroysEditor()
{
    ide->new_tab(QStringLiteral("unsaved"));
    ide->new_tab();
    QPointer<QPlainTextEdit> first = editor(0);
    QPointer<PythonHighlighter> highlighter = EditorTab::highlighter(first);
    QPointer<QTimer> timer = first->findChild<QTimer *>(QStringLiteral("analysis_timer"));
    first->insertPlainText(QStringLiteral(" edit")); // a pass is now pending

    dialogs->discards = {true};
    emit tabs->tabCloseRequested(0);
    QCOMPARE(dialogs->asked.size(), 1);
    QCOMPARE(tabs->count(), 1);
    QVERIFY(first.isNull());
    QVERIFY(highlighter.isNull());
    QVERIFY(timer.isNull());
    QVERIFY(!QFileInfo::exists(QStringLiteral("temp_analysis.py")));
}

// A tab asks before its text goes only when that text differs from what was last opened or saved
// in it. `steps`: n (new tab), o (open a.py), t (type "x"), b (Backspace), s (save; S: a save
// that fails).
void tst_IDE::closeTabAsksOnlyForUnsavedText_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("asked");
    QTest::newRow("new tab") << "n" << false;
    QTest::newRow("new tab typed into") << "nt" << true;
    QTest::newRow("new tab typed into and back") << "ntb" << false;
    QTest::newRow("opened file") << "o" << false;
    QTest::newRow("opened file changed") << "ot" << true;
    QTest::newRow("opened file changed and back") << "otb" << false;
    QTest::newRow("opened file changed and saved") << "ots" << false;
    QTest::newRow("saved, then changed") << "otst" << true;
    QTest::newRow("save failed") << "otS" << true;
}

void tst_IDE::closeTabAsksOnlyForUnsavedText()
{
    QFETCH(QString, steps);
    QFETCH(bool, asked);
    const QString path = write_file(QStringLiteral("a.py"), "print(1)\n");
    for (const QChar step : steps) {
        switch (step.unicode()) {
        case 'n':
            ide->new_tab();
            break;
        case 'o':
            dialogs->answers = {path};
            action(QStringLiteral("Open File (Ctrl+O)"))->trigger();
            break;
        case 't':
            editor(0)->moveCursor(QTextCursor::End);
            QTest::keyClick(editor(0), Qt::Key_X);
            break;
        case 'b':
            QTest::keyClick(editor(0), Qt::Key_Backspace);
            break;
        case 's':
            dialogs->answers = {dir->filePath(QStringLiteral("b.py"))};
            action(QStringLiteral("Save (Ctrl+S)"))->trigger();
            break;
        case 'S':
            dialogs->answers = {path + QStringLiteral("/below-a-file.py")};
            action(QStringLiteral("Save (Ctrl+S)"))->trigger();
            break;
        }
    }
    const QString text = editor(0)->toPlainText();
    const int asked_before = dialogs->asked.size();

    // Cancel keeps the tab and its text; Discard closes it.
    emit tabs->tabCloseRequested(0);
    QCOMPARE(dialogs->asked.size(), asked_before + (asked ? 1 : 0));
    QCOMPARE(tabs->count(), asked ? 1 : 0);
    if (!asked)
        return;
    const ScriptedDialogs::Question question = dialogs->asked.last();
    QCOMPARE(question.kind, QStringLiteral("discard"));
    QCOMPARE(question.parent, ide);
    QCOMPARE(question.caption, QStringLiteral("Close Tab"));
    QCOMPARE(question.filter,
             QStringLiteral("\"%1\" has changes that were not saved. Close it and discard them?")
                 .arg(tabs->tabText(0)));
    QCOMPARE(editor(0)->toPlainText(), text);
    dialogs->discards = {true};
    emit tabs->tabCloseRequested(0);
    QCOMPARE(tabs->count(), 0);
}

// Closing the window asks once for all tabs with unsaved text; Cancel keeps the window as it was.
void tst_IDE::closeWindowAsksForUnsavedText_data()
{
    QTest::addColumn<QStringList>("texts"); // typed into new tabs; empty: left untouched
    QTest::addColumn<QString>("question");  // empty: none
    QTest::newRow("nothing unsaved") << QStringList{QString(), QString()} << QString();
    QTest::newRow("one tab") << QStringList{QString(), QStringLiteral("x")}
                             << QStringLiteral("\"Untitled\" has changes that were not saved. "
                                               "Close the window and discard them?");
    QTest::newRow("two tabs") << QStringList{QStringLiteral("x"), QString(), QStringLiteral("y")}
                              << QStringLiteral("2 tabs have changes (\"Untitled\", \"c.py\") "
                                                "that were not saved. Close the window and "
                                                "discard them?");
}

void tst_IDE::closeWindowAsksForUnsavedText()
{
    QFETCH(QStringList, texts);
    QFETCH(QString, question);
    for (int i = 0; i < texts.size(); ++i) {
        ide->new_tab(QString(), i == 2 ? QStringLiteral("c.py") : QStringLiteral("Untitled"));
        editor(i)->insertPlainText(texts.at(i));
    }
    ide->show();
    QVERIFY(QTest::qWaitForWindowExposed(ide));

    const bool closed = ide->close();
    QCOMPARE(closed, question.isEmpty());
    if (closed) {
        QCOMPARE(dialogs->asked.size(), 0);
        return;
    }
    QCOMPARE(dialogs->asked.size(), 1);
    QCOMPARE(dialogs->asked.first().caption, QStringLiteral("Close Window"));
    QCOMPARE(dialogs->asked.first().filter, question);
    QVERIFY(ide->isVisible());
    QCOMPARE(tabs->count(), texts.size());
    for (int i = 0; i < texts.size(); ++i)
        QCOMPARE(editor(i)->toPlainText(), texts.at(i));

    dialogs->discards = {true};
    QVERIFY(ide->close());
    QVERIFY(!ide->isVisible());
}

// Closing the window while a script runs stops the script (its output and the stopped line are
// shown), and then the window closes as usual, asking about unsaved text first.
void tst_IDE::closeDuringRunStopsTheScriptThenCloses()
{
    SKIP_WITHOUT_PROGRAM("python");
    // The file tells the test that the script's output is already on its way.
    ide->new_tab(QStringLiteral("print('looping', flush=True)\nopen('started', 'w').close()\n"
                                "while True:\n    pass\n"));
    editor(0)->moveCursor(QTextCursor::End);
    editor(0)->insertPlainText(QStringLiteral("# unsaved\n"));
    ide->show();
    QVERIFY(QTest::qWaitForWindowExposed(ide));
    QTimer poll;
    poll.setInterval(20);
    bool asked_to_close = false;
    connect(&poll, &QTimer::timeout, this, [&] {
        if (!QFileInfo::exists(QStringLiteral("started")))
            return;
        poll.stop();
        asked_to_close = true;
        QVERIFY(!ide->close()); // not yet: the script is stopped first
        QVERIFY(!ide->close()); // a second request: still one close, with one question
    });
    poll.start();
    dialogs->discards = {true};
    action(QStringLiteral("Run Python (F5)"))->trigger();

    QVERIFY(asked_to_close);
    const QStringList lines = terminal_lines();
    QVERIFY2(lines.contains(QStringLiteral("looping")), qPrintable(terminal->toPlainText()));
    QCOMPARE(lines.mid(lines.size() - 3),
             (QStringList{QStringLiteral("[temp_run.py stopped by Ctrl+C]"),
                          terminal->header_text.chopped(1), QStringLiteral("> ")}));
    QVERIFY(ide->isVisible());
    QTRY_VERIFY(!ide->isVisible());
    QCOMPARE(dialogs->asked.size(), 1);
    QCOMPARE(dialogs->asked.first().caption, QStringLiteral("Close Window"));
}

// A script that says it has started, then runs until the file "finish" appears, then prints "done".
static const char waiting_script[] = "open('started', 'w').close()\n"
                                     "import os, time\n"
                                     "while not os.path.exists('finish'):\n"
                                     "    time.sleep(0.02)\n"
                                     "print('done')\n";

// Calls `during` once the script has started, from the run's event loop.
static void once_started(QTimer &poll, QObject *context, const std::function<void()> &during)
{
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, context, [&poll, during] {
        if (!QFileInfo::exists(QStringLiteral("started")))
            return;
        poll.stop();
        during();
    });
    poll.start();
}

static void finish_script()
{
    QFile finish(QStringLiteral("finish"));
    QVERIFY(finish.open(QIODevice::WriteOnly));
}

// With unsaved text, closing the window during a run asks first; Cancel leaves the window and
// the script as they were, and the script ends by itself.
void tst_IDE::closeDuringRunAsksFirstAndCancelLeavesTheScript()
{
    SKIP_WITHOUT_PROGRAM("python");
    ide->new_tab(QString::fromLatin1(waiting_script));
    editor(0)->moveCursor(QTextCursor::End);
    editor(0)->insertPlainText(QStringLiteral("# unsaved\n"));
    ide->show();
    QVERIFY(QTest::qWaitForWindowExposed(ide));
    QTimer poll;
    bool closed = true;
    once_started(poll, this, [&] {
        closed = ide->close();
        finish_script();
    });
    action(QStringLiteral("Run Python (F5)"))->trigger();

    QVERIFY(!closed);
    QCOMPARE(dialogs->asked.size(), 1);
    QCOMPARE(dialogs->asked.first().caption, QStringLiteral("Close Window"));
    QCOMPARE(dialogs->asked.first().filter,
             QStringLiteral("\"Untitled\" has changes that were not saved. Stop the running "
                            "script, close the window and discard them?"));
    const QStringList lines = terminal_lines();
    QCOMPARE(lines.mid(lines.size() - 5),
             (QStringList{QStringLiteral("done"), QString(), QString(),
                          terminal->header_text.chopped(1), QStringLiteral("> ")}));
    QVERIFY(ide->isVisible());
    QVERIFY(editor(0)->toPlainText().endsWith(QStringLiteral("# unsaved\n")));
}

// While the question about unsaved text is open, more requests to close (the window system's, as
// a second click on the title bar's button or a desktop logging out sends them, or the window's
// own) change nothing: they are not asked again, and nothing closes until the user answers
// Discard.
void tst_IDE::closeRequestsWhileAskingChangesNothing()
{
    ide->new_tab();
    editor(0)->insertPlainText(QStringLiteral("unsaved"));
    ide->show();
    QVERIFY(QTest::qWaitForWindowExposed(ide));
    QList<bool> accepted;
    const auto close_again = [&] {
        QCloseEvent from_window_system;
        QCoreApplication::sendEvent(ide->windowHandle(), &from_window_system);
        accepted << from_window_system.isAccepted();
        ide->close();
    };
    dialogs->while_asking = [&] {
        close_again();
        close_again();
        dialogs->while_asking = nullptr;
    };
    QVERIFY(!ide->close()); // Cancel
    QCoreApplication::processEvents();
    QCOMPARE(accepted, (QList<bool>{false, false}));
    QCOMPARE(dialogs->asked.size(), 1);
    QVERIFY(ide->isVisible());
    QCOMPARE(editor(0)->toPlainText(), QStringLiteral("unsaved"));

    dialogs->while_asking = close_again;
    dialogs->discards = {true};
    QVERIFY(ide->close());
    QCOMPARE(accepted.last(), false);
    QCOMPARE(dialogs->asked.size(), 2);
    QVERIFY(!ide->isVisible());
}

// Keys, shortcuts, clicks and drops aimed at the window during a run are dropped: none reaches
// the editor, a menu or a command once the run is over, and one line after the output says what
// was not used.
void tst_IDE::inputDuringARunLandsNowhere_data()
{
    QTest::addColumn<QStringList>("input");
    QTest::addColumn<QString>("told");

    QTest::newRow("keys and a shortcut")
        << QStringList{"keys"} << "[keys typed while temp_run.py ran were not used]";
    QTest::newRow("a click on a menu")
        << QStringList{"click"} << "[clicks while temp_run.py ran were not used]";
    QTest::newRow("a drop") << QStringList{"drop"} << "[drops while temp_run.py ran were not used]";
    QTest::newRow("all of them")
        << QStringList{"keys", "click", "drop"}
        << "[keys typed, clicks and drops while temp_run.py ran were not used]";
}

void tst_IDE::inputDuringARunLandsNowhere()
{
    QFETCH(QStringList, input);
    QFETCH(QString, told);
    SKIP_WITHOUT_PROGRAM("python");
    const QString script = QString::fromLatin1(waiting_script);
    ide->new_tab(script);
    ide->show();
    ide->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(ide));
    editor(0)->setFocus();
    editor(0)->moveCursor(QTextCursor::End);
    QTimer poll;
    once_started(poll, this, [&] {
        QWindow *window = ide->windowHandle();
        if (input.contains(QLatin1String("keys"))) {
            for (const char key : {'A', 'd', 'a'})
                QTest::keyClick(window, key);
            QTest::keyClick(window, Qt::Key_Return);
            QTest::keyClick(window, Qt::Key_N, Qt::ControlModifier); // New File
        }
        if (input.contains(QLatin1String("click"))) {
            auto *menus = ide->menuBar();
            const QRect run_menu = menus->actionGeometry(menus->actions().at(1));
            QTest::mouseClick(window, Qt::LeftButton, {}, menus->mapTo(ide, run_menu.center()));
        }
        if (input.contains(QLatin1String("drop"))) {
            QMimeData text;
            text.setText(QStringLiteral("dropped"));
            const QPointF at = editor(0)->mapTo(ide, editor(0)->rect().center());
            QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &text, Qt::LeftButton, {});
            QCoreApplication::sendEvent(window, &enter);
            QDropEvent drop(at, Qt::CopyAction, &text, Qt::LeftButton, {});
            QCoreApplication::sendEvent(window, &drop);
        }
        finish_script();
    });
    action(QStringLiteral("Run Python (F5)"))->trigger();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();

    QCOMPARE(editor(0)->toPlainText(), script);
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(QApplication::activePopupWidget(), nullptr);
    const QStringList lines = terminal_lines();
    QCOMPARE(lines.mid(lines.size() - 6),
             (QStringList{QStringLiteral("done"), QString(), QString(), told,
                          terminal->header_text.chopped(1), QStringLiteral("> ")}));
}

// Ctrl+S pressed while a pass runs opens the dialog at once; the name typed into it saves the tab
// under that name. The pass goes on meanwhile and ends with its report.
void tst_IDE::keysTypedDuringAPassGoWhereTheyAreAimed()
{
    ide->set_dialogs(std::make_unique<FileDialogs>()); // the toolkit's own dialog, not the system's
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    const auto native_again =
        qScopeGuard([] { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false); });
    ide->new_tab(QStringLiteral("x: int = 'a'\n"));
    ide->show();
    ide->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(ide));
    QPlainTextEdit *edited = editor(0);
    edited->setFocus();
    auto *analyzer = ide->findChild<Analyzer *>();
    QTimer answer;
    answer.setInterval(20);
    connect(&answer, &QTimer::timeout, this, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || !qobject_cast<QLineEdit *>(dialog->focusWidget()))
            return;
        answer.stop();
        QTest::keyClicks(dialog->focusWidget(), QStringLiteral("keep.py"));
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
    });
    answer.start();

    QSignalSpy done(analyzer, &Analyzer::analysis_done);
    analyzer->run_analysis(edited);
    QVERIFY(analyzer->analysing());
    QTest::keyClick(ide->windowHandle(), Qt::Key_S, Qt::ControlModifier);

    QCOMPARE(tabs->tabText(0), QStringLiteral("keep.py"));
    QCOMPARE(SourceText::read(QStringLiteral("keep.py")).text, QStringLiteral("x: int = 'a'\n"));
    QVERIFY(done.size() == 1 || done.wait(Analyzer::time_limit_ms * 2));
    QCOMPARE(done.first().first().value<QPlainTextEdit *>(), edited);
}

void tst_IDE::ctrlLClearsTerminalFromEditor()
{
    QTest::keyClicks(terminal, QStringLiteral("ls"));
    QTest::keyClick(terminal, Qt::Key_Return);
    ide->new_tab();
    ide->show();
    ide->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(ide));
    editor(0)->setFocus();
    QTest::keyClick(editor(0), Qt::Key_L, Qt::ControlModifier);
    QCOMPARE(terminal->toPlainText(), terminal->header_text + QStringLiteral("> "));
    QCOMPARE(editor(0)->toPlainText(), QString());
}

void tst_IDE::treeShowsNamesWhole()
{
    const QString name = QStringLiteral("temp_analysis.py");
    QVERIFY(!write_file(name, "x = 1\n").isEmpty());
    QVERIFY(!write_file(QStringLiteral("temp_run.py"), "x = 1\n").isEmpty());
    IDE window; // at its initial size, with the tree on its initial side of the splitter
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *tree = window.findChild<QTreeView *>();
    auto *model = qobject_cast<FolderModel *>(tree->model());
    QTRY_COMPARE(model->rowCount(tree->rootIndex()), 2);

    // The model's standard columns all stay; only their widths are set.
    QCOMPARE(model->columnCount(tree->rootIndex()), 4);
    for (int column = 0; column < 4; ++column)
        QVERIFY(!tree->isColumnHidden(column));

    const int text = tree->fontMetrics().horizontalAdvance(name);
    const int icon = tree->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, tree);
    const int name_width = tree->columnWidth(0);
    QVERIFY2(name_width >= text + icon + tree->indentation(),
             qPrintable(QStringLiteral("%1 px for %2 px of text").arg(name_width).arg(text)));
    // What the tree's own delegate needs for every name shown, icon and indentation included.
    const int needed = static_cast<QAbstractItemView *>(tree)->sizeHintForColumn(0);
    QVERIFY2(name_width >= needed,
             qPrintable(QStringLiteral("%1 px, needs %2").arg(name_width).arg(needed)));
    // And the whole column is in view without scrolling sideways.
    QVERIFY2(name_width <= tree->viewport()->width(),
             qPrintable(QStringLiteral("%1 px in a %2 px view")
                            .arg(name_width)
                            .arg(tree->viewport()->width())));
}

void tst_IDE::treeFollowsCd()
{
    QVERIFY(QDir().mkdir(QStringLiteral("sub")));
    QTest::keyClicks(terminal, QStringLiteral("cd sub"));
    QTest::keyClick(terminal, Qt::Key_Return);
    auto *model = qobject_cast<FolderModel *>(tree->model());
    const QString sub = QDir(dir->filePath(QStringLiteral("sub"))).canonicalPath();
    QCOMPARE(model->root_path(), sub);
    QCOMPARE(model->file_path(tree->rootIndex()), sub);
}

// The rows of `model` under `root`, one line each: every column's text and the icon's theme name.
static QStringList rows_of(const QAbstractItemModel *model, const QModelIndex &root)
{
    QStringList rows;
    for (int row = 0; row < model->rowCount(root); ++row) {
        QStringList cells;
        for (int column = 0; column < model->columnCount(root); ++column)
            cells.append(model->index(row, column, root).data().toString());
        const QIcon icon = model->index(row, 0, root).data(Qt::DecorationRole).value<QIcon>();
        cells.append(icon.isNull() ? QStringLiteral("no icon") : icon.name());
        rows.append(cells.join(QLatin1String(" | ")));
    }
    return rows;
}

// After cd, the tree shows a folder's rows as the toolkit's model would: every entry, in the same
// order (folders first), with the same size, type, date
// and icon, also in a folder that arrives in several batches. Only a file whose name fits several
// types is told by its name alone, without reading it.
void tst_IDE::treeShowsAFolderAsTheToolkitDoes()
{
    // Outside the folder the tree shows, so that no model reads it before it is complete.
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString folder = outside.filePath(QStringLiteral("many"));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub folder")));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/Another")));
    const QList<QPair<QString, QByteArray>> files = {
        {QStringLiteral("script.py"), "print(1)\n"},
        {QStringLiteral("empty.py"), ""},
        {QStringLiteral("data.json"), "{}\n"},
        {QStringLiteral("Makefile"), "all:\n"},
        {QStringLiteral("README.md"), "# title\n"},
        {QStringLiteral("picture.png"), "\x89PNG\r\n\x1a\n"},
        // No pattern fits these names: their content tells what they are.
        {QStringLiteral("notes"), "some words\n"},
        {QStringLiteral("nothing"), ""},
        {QStringLiteral("tool"), "#!/usr/bin/env python3\nprint(1)\n"},
        {QStringLiteral(".hidden"), "x\n"},
        {QStringLiteral("UPPER.PY"), "x = 1\n"},
    };
    for (const auto &[name, bytes] : files) {
        QFile file(folder + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // More than the toolkit's first batch of a folder, with numbers out of text order.
    for (int i = 1; i <= 150; ++i) {
        QFile file(folder + QStringLiteral("/module_%1.py").arg(i));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // ".py" fits both Python and Python 3 scripts: the toolkit reads a file to choose between
    // them, the tree does not.
    QFile python3(folder + QStringLiteral("/python3.py"));
    QVERIFY(python3.open(QIODevice::WriteOnly));
    python3.write("#!/usr/bin/env python3\nprint(1)\n");
    python3.close();

    QFileSystemModel reference;
    reference.setRootPath(folder);
    QTest::keyClicks(terminal, QStringLiteral("cd ") + folder);
    QTest::keyClick(terminal, Qt::Key_Return);
    auto *model = qobject_cast<FolderModel *>(tree->model());
    QCOMPARE(model->file_path(tree->rootIndex()), QDir(folder).canonicalPath());

    const int shown = files.size() - 1 + 150 + 1 + 2; // all but the hidden file, and the folders
    const QModelIndex reference_root = reference.index(folder);
    QTRY_COMPARE_WITH_TIMEOUT(reference.rowCount(reference_root), shown, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(tree->rootIndex()), shown, 30000);
    // The model sorts a moment after rows come in; a sort still pending is done now.
    reference.sort(0, Qt::AscendingOrder);
    QStringList expected = rows_of(&reference, reference_root);
    const QMimeDatabase types;
    const QString python =
        types.mimeTypeForFile(QStringLiteral("x.py"), QMimeDatabase::MatchExtension).comment();
    for (QString &row : expected) {
        if (row.startsWith(QLatin1String("python3.py | ")))
            row.replace(types.mimeTypeForName(QStringLiteral("text/x-python3")).comment(), python);
    }
    QVERIFY(expected.first().startsWith(QLatin1String("Another | ")));
    QTRY_COMPARE_WITH_TIMEOUT(rows_of(model, tree->rootIndex()), expected, 30000);
}

void tst_IDE::treeKeepsAFolderEnteredAsItIsMade_data()
{
    QTest::addColumn<int>("files");
    QTest::newRow("empty") << 0;
    QTest::newRow("a few files") << 3;
    QTest::newRow("more than the first batch") << 200;
}

// A folder made in the folder the tree shows and entered at once: the tree stays on it and shows
// what it holds, though the model may meanwhile read the parent as it was before the folder.
void tst_IDE::treeKeepsAFolderEnteredAsItIsMade()
{
    QFETCH(int, files);
    QVERIFY(QDir().mkpath(QStringLiteral("fresh/sub")));
    for (int i = 0; i < files; ++i)
        QVERIFY(!write_file(QStringLiteral("fresh/file_%1.py").arg(i), "").isEmpty());
    QTest::keyClicks(terminal, QStringLiteral("cd fresh"));
    QTest::keyClick(terminal, Qt::Key_Return);
    auto *model = qobject_cast<FolderModel *>(tree->model());
    const QString fresh = QDir(dir->filePath(QStringLiteral("fresh"))).canonicalPath();
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(tree->rootIndex()), files + 1, 30000);
    // Whatever the model reads of the parent meanwhile comes within moments.
    QTest::qWait(1500);
    QTRY_COMPARE_WITH_TIMEOUT(model->file_path(tree->rootIndex()), fresh, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(tree->rootIndex()), files + 1, 30000);
}

// What the toolkit's model shows of `folder` when it reads it afresh, once it has all of it.
static QStringList toolkit_rows(const QString &folder)
{
    QFileSystemModel reference;
    reference.setRootPath(folder);
    const QModelIndex root = reference.index(folder);
    const qsizetype count = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size();
    if (!QTest::qWaitFor([&] { return reference.rowCount(root) == count; }, 30000))
        return {QStringLiteral("the toolkit's model did not read %1").arg(folder)};
    reference.sort(0, Qt::AscendingOrder); // a sort still pending is done now
    return rows_of(&reference, root);
}

void tst_IDE::treeFollowsChangesInItsFolders_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("a file added") << QStringLiteral("add");
    QTest::newRow("a folder added") << QStringLiteral("add folder");
    QTest::newRow("a file removed") << QStringLiteral("remove");
    QTest::newRow("a file grown") << QStringLiteral("grow");
    QTest::newRow("every other file removed") << QStringLiteral("remove every other");
    QTest::newRow("a file added between all others") << QStringLiteral("add between");
    QTest::newRow("a file added to the expanded folder") << QStringLiteral("add below");
    QTest::newRow("the expanded folder removed") << QStringLiteral("remove folder");
}

// The tree watches the folders it has read and follows their changes: its rows are then again
// what the toolkit's model shows of them, an expanded folder stays expanded and the current row
// stays on its entry, also when the changes are too scattered to be told one by one.
void tst_IDE::treeFollowsChangesInItsFolders()
{
    QFETCH(QString, change);
#ifdef Q_OS_WIN
    // Windows tells the watcher of a folder only of names that come and go, and keeps a removed
    // folder listed in its parent while it is watched: the toolkit's model shows the same.
    if (change == QLatin1String("grow") || change == QLatin1String("remove folder"))
        QSKIP("Windows tells a folder's watcher of neither");
#endif
    const QString folder = QDir(dir->path()).canonicalPath() + QStringLiteral("/watched");
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
    QVERIFY(!write_file(QStringLiteral("watched/sub/inner.py"), "").isEmpty());
    for (int i = 0; i < 400; ++i)
        QVERIFY(!write_file(QStringLiteral("watched/f_%1.py").arg(i, 3, 10, QLatin1Char('0')), "")
                     .isEmpty());
    QVERIFY(!write_file(QStringLiteral("watched/grow.py"), "x").isEmpty());
    QTest::keyClicks(terminal, QStringLiteral("cd watched"));
    QTest::keyClick(terminal, Qt::Key_Return);
    auto *model = qobject_cast<FolderModel *>(tree->model());
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(), 402, 30000);
    const QString sub = folder + QStringLiteral("/sub");
    tree->scrollTo(model->index_of(sub)); // laid out, as the rows a user expands are
    tree->expand(model->index_of(sub));
    QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(model->index_of(sub)), 1, 30000);
    const QString stays = folder + QStringLiteral("/f_399.py");
    tree->setCurrentIndex(model->index_of(stays));

    if (change == QLatin1String("add")) {
        QVERIFY(!write_file(QStringLiteral("watched/f_1000.py"), "").isEmpty());
    } else if (change == QLatin1String("add folder")) {
        QVERIFY(QDir().mkdir(folder + QStringLiteral("/a folder")));
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(folder + QStringLiteral("/f_007.py")));
    } else if (change == QLatin1String("grow")) {
        QVERIFY(!write_file(QStringLiteral("watched/grow.py"), QByteArray(5000, 'x')).isEmpty());
    } else if (change == QLatin1String("remove every other")) {
        for (int i = 0; i < 400; i += 2)
            QVERIFY(
                QFile::remove(folder + QStringLiteral("/f_%1.py").arg(i, 3, 10, QLatin1Char('0'))));
    } else if (change == QLatin1String("add between")) {
        for (int i = 0; i < 400; ++i)
            QVERIFY(
                !write_file(QStringLiteral("watched/f_%1_b.py").arg(i, 3, 10, QLatin1Char('0')), "")
                     .isEmpty());
    } else if (change == QLatin1String("add below")) {
        QVERIFY(!write_file(QStringLiteral("watched/sub/more.py"), "").isEmpty());
    } else {
        QVERIFY(QDir(sub).removeRecursively());
    }

    const QStringList expected = toolkit_rows(folder);
    QTRY_COMPARE_WITH_TIMEOUT(rows_of(model, QModelIndex()), expected, 30000);
    QCOMPARE(tree->currentIndex(), model->index_of(stays));
    if (change == QLatin1String("remove folder")) {
        QVERIFY(!model->index_of(sub).isValid());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(rows_of(model, model->index_of(sub)), toolkit_rows(sub), 30000);
    QVERIFY(tree->isExpanded(model->index_of(sub)));
}

// A folder that takes long to read has what has been read of it handed over meanwhile, once and
// in the tree's order; the whole reading comes after it, the same as without.
void tst_IDE::folderReaderHandsOverWhatItHasReadEarly()
{
    QVERIFY(QDir().mkdir(QStringLiteral("several")));
    QVERIFY(QDir().mkdir(QStringLiteral("several/folder")));
    for (int i = 0; i < 50; ++i)
        QVERIFY(!write_file(QStringLiteral("several/file %1.py").arg(i), "").isEmpty());
    const auto names = [](const FolderReader::Listing &listing) {
        QStringList result;
        for (const FolderReader::Entry &entry : listing)
            result.append(entry.name);
        return result;
    };
    const std::atomic<bool> go_on{false};
    const QString folder = dir->filePath(QStringLiteral("several"));
    QList<QStringList> early;
    const FolderReader::Listing whole = FolderReader::read(
        folder, go_on, 0, [&](FolderReader::Listing so_far) { early.append(names(so_far)); });
    QCOMPARE(names(whole), names(FolderReader::read(folder, go_on)));
    QCOMPARE(whole.size(), std::size_t(51));
    QCOMPARE(whole.front().name, QStringLiteral("folder"));
    QCOMPARE(early.size(), 1);
    QVERIFY(!early.first().isEmpty() && early.first().size() < 51);
    QStringList in_order = names(whole);
    in_order.erase(
        std::remove_if(in_order.begin(), in_order.end(),
                       [&](const QString &name) { return !early.first().contains(name); }),
        in_order.end());
    QCOMPARE(early.first(), in_order);
}

void tst_IDE::openFolderLeavesWorkingDirectory()
{
    QVERIFY(QDir().mkdir(QStringLiteral("elsewhere")));
    QVERIFY(QDir().mkdir(QStringLiteral("sub")));
    const QString elsewhere = dir->filePath(QStringLiteral("elsewhere"));
    const QString terminal_before = terminal->toPlainText();
    dialogs->answers = {elsewhere};
    action(QStringLiteral("Open Folder (Ctrl+Shift+O)"))->trigger();

    QCOMPARE(dialogs->asked.size(), 1);
    QCOMPARE(dialogs->asked.first().caption, QStringLiteral("Open Folder"));
    QCOMPARE(dialogs->asked.first().parent, ide);
    auto *model = qobject_cast<FolderModel *>(tree->model());
    QCOMPARE(model->file_path(tree->rootIndex()), elsewhere);
    QCOMPARE(QDir::currentPath(), dir->path());
    QCOMPARE(terminal->toPlainText(), terminal_before);

    // A later cd takes the tree along again.
    QTest::keyClicks(terminal, QStringLiteral("cd sub"));
    QTest::keyClick(terminal, Qt::Key_Return);
    QCOMPARE(model->file_path(tree->rootIndex()), dir->filePath(QStringLiteral("sub")));
}

void tst_IDE::openFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("told"); // the terminal's line about it, %1 for the path
    QTest::newRow("non-ascii") << QByteArray("s = '\xC3\xA7"
                                             "a \xE2\x82\xAC'\r\nprint(s)\n")
                               << QStringLiteral("s = '\u00E7a \u20AC'\nprint(s)\n") << QString();
    QTest::newRow("byte-order mark kept")
        << QByteArray("\xEF\xBB\xBF"
                      "x = 1\n")
        << QString(QChar(0xFEFF)) + QStringLiteral("x = 1\n") << QString();
    QTest::newRow("latin-1 bytes dropped")
        << QByteArray("caf\xE9") << QStringLiteral("caf")
        << QStringLiteral(
               "%1: 1 byte could not be read as UTF-8; saving will write the file without it");
    QTest::newRow("several bytes dropped")
        << QByteArray("# na\xEFve \xE7"
                      "a\nx = '\xFF\xFE'\n")
        << QStringLiteral("# nave a\nx = ''\n")
        << QStringLiteral(
               "%1: 4 bytes could not be read as UTF-8; saving will write the file without them");
}

void tst_IDE::openFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    const QString path = write_file(QStringLiteral("opened.py"), bytes);
    dialogs->answers = {path};
    action(QStringLiteral("Open File (Ctrl+O)"))->trigger();

    QCOMPARE(dialogs->asked.size(), 1);
    const ScriptedDialogs::Question question = dialogs->asked.first();
    QCOMPARE(question.caption, QStringLiteral("Open File"));
    QCOMPARE(question.filter, QStringLiteral("Python Files (*.py);;All Files (*)"));
    QCOMPARE(question.parent, ide);
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->tabText(0), QStringLiteral("opened.py"));
    QCOMPARE(editor(0)->toPlainText(), text);
    QFETCH(QString, told);
    const QStringList lines = terminal_lines();
    if (told.isEmpty()) {
        QVERIFY2(!terminal->toPlainText().contains(QLatin1String("UTF-8")),
                 qPrintable(terminal->toPlainText()));
    } else {
        QCOMPARE(lines.mid(lines.size() - 3),
                 (QStringList{told.arg(QDir::toNativeSeparators(path)),
                              terminal->header_text.chopped(1), QStringLiteral("> ")}));
    }
}

void tst_IDE::openFileFailure()
{
    const QString missing = dir->filePath(QStringLiteral("gone.py"));
    dialogs->answers = {missing};
    action(QStringLiteral("Open File (Ctrl+O)"))->trigger();
    QCOMPARE(tabs->count(), 0);
    const QStringList lines = terminal_lines();
    QVERIFY2(
        lines.at(lines.size() - 3)
            .startsWith(QStringLiteral("Cannot open %1: ").arg(QDir::toNativeSeparators(missing))),
        qPrintable(lines.at(lines.size() - 3)));
    QCOMPARE(lines.last(), QStringLiteral("> "));
}

// What the command line names: each file in a tab of its own, in order; each name that cannot
// be opened is told in the terminal in one line, and the other files open all the same.
void tst_IDE::openPathsInTabs()
{
    write_file(QStringLiteral("a.py"), "a = 1\n");
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("sub")));
    write_file(QStringLiteral("sub/b.py"), "b = 2\n");
    const int lines_before = terminal_lines().size();
    for (const QString &path : {QStringLiteral("a.py"), QStringLiteral("missing.py"),
                                dir->filePath(QStringLiteral("sub/b.py")), QStringLiteral("sub")})
        ide->open_path(path);

    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->tabText(0), QStringLiteral("a.py"));
    QCOMPARE(editor(0)->toPlainText(), QStringLiteral("a = 1\n"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("b.py"));
    QCOMPARE(editor(1)->toPlainText(), QStringLiteral("b = 2\n"));
    const QStringList told = terminal_lines().mid(lines_before - 1);
    const QStringList reasons = told.filter(QStringLiteral("Cannot open"));
    QCOMPARE(reasons.size(), 2);
    QVERIFY2(reasons.at(0).startsWith(QStringLiteral("Cannot open missing.py: ")),
             qPrintable(reasons.at(0)));
    QVERIFY2(reasons.at(1).startsWith(QStringLiteral("Cannot open sub: ")),
             qPrintable(reasons.at(1)));
    QCOMPARE(told.last(), QStringLiteral("> "));
}

// A tab is titled with its path's base name: the text after the last "/", and on Windows also
// after the last "\\" (elsewhere a backslash is part of a name). Open and Save title alike.
void tst_IDE::tabIsTitledWithTheBaseName_data()
{
    QTest::addColumn<QString>("folder"); // made first, relative to the working directory
    QTest::addColumn<QString>("path");   // as the dialog answers, relative to the working directory
    QTest::addColumn<QString>("title");
    QTest::newRow("slash") << QStringLiteral("sub") << QStringLiteral("sub/a.py")
                           << QStringLiteral("a.py");
#ifdef Q_OS_WIN
    QTest::newRow("backslash") << QStringLiteral("sub") << QStringLiteral("sub\\a.py")
                               << QStringLiteral("a.py");
    QTest::newRow("backslash after a slash")
        << QStringLiteral("sub/deeper") << QStringLiteral("sub/deeper\\a.py")
        << QStringLiteral("a.py");
    QTest::newRow("slash after a backslash")
        << QStringLiteral("sub/deeper") << QStringLiteral("sub\\deeper/a.py")
        << QStringLiteral("a.py");
#else
    QTest::newRow("backslash in a name")
        << QStringLiteral("sub") << QStringLiteral("sub/back\\slash.py")
        << QStringLiteral("back\\slash.py");
#endif
}

void tst_IDE::tabIsTitledWithTheBaseName()
{
    QFETCH(QString, folder);
    QFETCH(QString, path);
    QFETCH(QString, title);
    QVERIFY(QDir(dir->path()).mkpath(folder));
    const QString full = dir->path() + QLatin1Char('/') + path;
    QFile file(full);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x = 1\n");
    file.close();

    dialogs->answers = {full};
    action(QStringLiteral("Open File (Ctrl+O)"))->trigger();
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->tabText(0), title);
    QCOMPARE(editor(0)->toPlainText(), QStringLiteral("x = 1\n"));

    ide->new_tab(QStringLiteral("y = 2\n"));
    dialogs->answers = {full};
    action(QStringLiteral("Save (Ctrl+S)"))->trigger();
    QCOMPARE(tabs->tabText(1), title);
    QCOMPARE(SourceText::read(dir->filePath(folder + QLatin1Char('/') + title)).text,
             QStringLiteral("y = 2\n"));
}

// The editor shows Consolas where it is installed (as on Windows), and a fixed-pitch font where
// it is not, never a proportional one the font matcher picks.
void tst_IDE::editorFontIsConsolasOrAFixedPitchFallback()
{
    ide->new_tab(QStringLiteral("x = 1\n"));
    editor(0)->ensurePolished();
    const QFontInfo shown(editor(0)->font());
    QCOMPARE(shown.pixelSize(), 14);
    if (QFontDatabase::hasFamily(QStringLiteral("Consolas")))
        QCOMPARE(shown.family(), QStringLiteral("Consolas"));
    // Fixed pitch as drawn (the font's own flag is not always set for monospaced families).
    const QFontMetrics metrics(editor(0)->font());
    QVERIFY2(metrics.horizontalAdvance(QStringLiteral("iiii")) ==
                 metrics.horizontalAdvance(QStringLiteral("MMMM")),
             qPrintable(shown.family()));
}

// Open File and a double click in the tree read regular files only: a FIFO would block the window
// for good and an endless device would fill the memory. (The tree shows neither, but what it shows
// as a file may have become one by the time it is double-clicked.)
void tst_IDE::openRefusesWhatIsNotARegularFile_data()
{
#ifndef Q_OS_UNIX
    QSKIP("no FIFOs or endless devices on Windows");
#endif
    QTest::addColumn<QString>("path"); // relative: made a FIFO in the working directory
    QTest::addColumn<bool>("from_tree");
    QTest::newRow("fifo from the dialog") << QStringLiteral("pipe.py") << false;
    QTest::newRow("fifo from the tree") << QStringLiteral("pipe.py") << true;
    QTest::newRow("endless device") << QStringLiteral("/dev/zero") << false;
}

void tst_IDE::openRefusesWhatIsNotARegularFile()
{
    QFETCH(QString, path);
    QFETCH(bool, from_tree);
    QModelIndex shown; // the tree's row for it, while it was a regular file
#ifdef Q_OS_UNIX
    if (QDir::isRelativePath(path)) {
        path = dir->filePath(path);
        if (from_tree) {
            QVERIFY(!write_file(QStringLiteral("pipe.py"), "").isEmpty());
            auto *model = qobject_cast<FolderModel *>(tree->model());
            QTRY_VERIFY_WITH_TIMEOUT((shown = model->index_of(path)).isValid(), 30000);
            QVERIFY(QFile::remove(path));
        }
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
#endif
    if (from_tree) {
        emit tree->doubleClicked(shown); // before the tree has read the folder again
    } else {
        dialogs->answers = {path};
        action(QStringLiteral("Open File (Ctrl+O)"))->trigger();
    }

    QCOMPARE(tabs->count(), 0);
    const QStringList lines = terminal_lines();
    QCOMPARE(lines.mid(lines.size() - 3),
             (QStringList{QStringLiteral("Cannot open %1: not a regular file")
                              .arg(QDir::toNativeSeparators(path)),
                          terminal->header_text.chopped(1), QStringLiteral("> ")}));
}

void tst_IDE::cancelledDialogsDoNothing()
{
    ide->new_tab(QStringLiteral("text"));
    const QString terminal_before = terminal->toPlainText();
    const QModelIndex root = tree->rootIndex();
    action(QStringLiteral("Open File (Ctrl+O)"))->trigger();
    action(QStringLiteral("Save (Ctrl+S)"))->trigger();
    action(QStringLiteral("Open Folder (Ctrl+Shift+O)"))->trigger();
    QCOMPARE(dialogs->asked.size(), 3);
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->tabText(0), QStringLiteral("Untitled"));
    QCOMPARE(tree->rootIndex(), root);
    QCOMPARE(terminal->toPlainText(), terminal_before);
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList());
}

void tst_IDE::doubleClickInTree()
{
    QVERIFY(QDir().mkdir(QStringLiteral("folder")));
    write_file(QStringLiteral("twice.py"), "print(2)\n");
    auto *model = qobject_cast<FolderModel *>(tree->model());
    QModelIndex folder;
    QModelIndex file;
    QTRY_VERIFY_WITH_TIMEOUT(
        (folder = model->index_of(dir->filePath(QStringLiteral("folder")))).isValid() &&
            (file = model->index_of(dir->filePath(QStringLiteral("twice.py")))).isValid(),
        30000);

    emit tree->doubleClicked(folder);
    QCOMPARE(tabs->count(), 0);

    emit tree->doubleClicked(file);
    emit tree->doubleClicked(file.siblingAtColumn(2)); // any column of the row
    QCOMPARE(tabs->count(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(tabs->tabText(i), QStringLiteral("twice.py"));
        QCOMPARE(editor(i)->toPlainText(), QStringLiteral("print(2)\n"));
    }
    QVERIFY(editor(0)->document() != editor(1)->document());
}

void tst_IDE::saveRoundTrip()
{
    const QString text =
        QString(QChar(0xFEFF)) + QStringLiteral("s = \"\u00E9\u4E2D\U0001F40D\"\nprint(s)\n");
    ide->new_tab(text);
    const QString path = dir->filePath(QStringLiteral("a.py"));
    dialogs->answers = {path};
    action(QStringLiteral("Save (Ctrl+S)"))->trigger();

    QCOMPARE(dialogs->asked.first().caption, QStringLiteral("Save File"));
    QCOMPARE(dialogs->asked.first().parent, ide);
    QCOMPARE(tabs->tabText(0), QStringLiteral("a.py"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
#ifdef Q_OS_WIN
    const QByteArray line_end = "\r\n";
#else
    const QByteArray line_end = "\n";
#endif
    QCOMPARE(file.readAll(),
             QByteArray("\xEF\xBB\xBFs = \"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x90\x8D\"") + line_end +
                 "print(s)" + line_end);

    dialogs->answers = {path};
    action(QStringLiteral("Open File (Ctrl+O)"))->trigger();
    QCOMPARE(editor(1)->toPlainText(), text);

    // A tab keeps no link to its file: the next Save asks again.
    tabs->setCurrentIndex(0);
    dialogs->answers = {dir->filePath(QStringLiteral("b.py"))};
    action(QStringLiteral("Save (Ctrl+S)"))->trigger();
    QCOMPARE(dialogs->asked.size(), 3);
    QCOMPARE(tabs->tabText(0), QStringLiteral("b.py"));
}

void tst_IDE::saveFailureKeepsTitleAndFile()
{
    ide->new_tab(QStringLiteral("new text"));
    const QString existing = write_file(QStringLiteral("keep.py"), "old text\n");
    const QString impossible = existing + QStringLiteral("/inside.py"); // below a regular file
    dialogs->answers = {impossible};
    action(QStringLiteral("Save (Ctrl+S)"))->trigger();

    QCOMPARE(tabs->tabText(0), QStringLiteral("Untitled"));
    QCOMPARE(SourceText::read(existing).text, QStringLiteral("old text\n"));
    const QStringList lines = terminal_lines();
    QVERIFY2(lines.at(lines.size() - 3)
                 .startsWith(
                     QStringLiteral("Cannot save %1: ").arg(QDir::toNativeSeparators(impossible))),
             qPrintable(lines.at(lines.size() - 3)));
}

void tst_IDE::saveThroughALoopOfLinksChangesNothing()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut on Windows, not a symbolic link");
#endif
    ide->new_tab(QStringLiteral("print(1)\n"));
    QVERIFY(QFile::link(QStringLiteral("l2.py"), dir->filePath(QStringLiteral("l1.py"))));
    QVERIFY(QFile::link(QStringLiteral("l1.py"), dir->filePath(QStringLiteral("l2.py"))));
    const QString path = dir->filePath(QStringLiteral("l1.py"));
    dialogs->answers = {path};
    action(QStringLiteral("Save (Ctrl+S)"))->trigger();

    QCOMPARE(tabs->tabText(0), QStringLiteral("Untitled"));
    const QStringList lines = terminal_lines();
    QCOMPARE(lines.at(lines.size() - 3),
             QStringLiteral("Cannot save %1: its symbolic links lead round in a loop")
                 .arg(QDir::toNativeSeparators(path)));
    QVERIFY(QFileInfo(path).isSymLink());
    QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("l1.py"), QStringLiteral("l2.py")}));
}

// A file name that is not UTF-8 reaches the window with U+FFFD in place of the bytes the toolkit
// cannot decode; Open and Save use the file's real name all the same.
void tst_IDE::openAndSaveUseTheRealName()
{
#ifndef Q_OS_UNIX
    QSKIP("Windows names files in UTF-16: no name is bytes that cannot be decoded");
#else
    const QByteArray real = QFile::encodeName(dir->path()) + "/caf\xE9.py";
    const auto remove_it = qScopeGuard([&real] { ::unlink(real.constData()); });
    const int fd = ::open(real.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "print(1)\n", 9), ssize_t(9));
    ::close(fd);
    const QString shown = QFile::decodeName(real);
    QCOMPARE(QFileInfo(shown).fileName(), QStringLiteral("caf\uFFFD.py"));

    dialogs->answers = {shown};
    action(QStringLiteral("Open File (Ctrl+O)"))->trigger();
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(editor(0)->toPlainText(), QStringLiteral("print(1)\n"));
    QCOMPARE(tabs->tabText(0), QStringLiteral("caf\uFFFD.py"));

    editor(0)->setPlainText(QStringLiteral("print(2)\n"));
    dialogs->answers = {shown};
    action(QStringLiteral("Save (Ctrl+S)"))->trigger();
    QFile file;
    const int read_fd = ::open(real.constData(), O_RDONLY);
    QVERIFY(read_fd >= 0);
    QVERIFY(file.open(read_fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    QCOMPARE(file.readAll(), QByteArray("print(2)\n"));
    QVERIFY(!QFileInfo::exists(shown)); // no second file under the shown name
#endif
}

// A no-break space and U+2028 are characters of the text like any other: Save writes them, a
// reopened file gives them back, and Run hands them to python unchanged.
void tst_IDE::saveAndRunTakeTheExactText()
{
    SKIP_WITHOUT_PROGRAM("python");
    const QString text = QStringLiteral("s = 'a\u00A0b\u2028c'\nprint(ascii(s))\n");
    ide->new_tab(text);
    QCOMPARE(EditorTab::text(editor(0)), text);
    const QString path = dir->filePath(QStringLiteral("exact.py"));
    dialogs->answers = {path, path};
    action(QStringLiteral("Save (Ctrl+S)"))->trigger();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), SourceText::encode(text));

    action(QStringLiteral("Open File (Ctrl+O)"))->trigger();
    QCOMPARE(EditorTab::text(editor(1)), text);
    dialogs->answers = {path};
    action(QStringLiteral("Save (Ctrl+S)"))->trigger();
    file.seek(0);
    QCOMPARE(file.readAll(), SourceText::encode(text));

    action(QStringLiteral("Run Python (F5)"))->trigger();
    QCOMPARE(SourceText::read(QStringLiteral("temp_run.py")).text, text);
    QVERIFY2(terminal_lines().contains(QStringLiteral("'a\\xa0b\\u2028c'")),
             qPrintable(terminal->toPlainText()));
}

void tst_IDE::withoutTabSaveAndRunDoNothing()
{
    const QString terminal_before = terminal->toPlainText();
    action(QStringLiteral("Save (Ctrl+S)"))->trigger();
    action(QStringLiteral("Run Python (F5)"))->trigger();
    QCOMPARE(dialogs->asked.size(), 0);
    QCOMPARE(terminal->toPlainText(), terminal_before);
    QVERIFY(!QFileInfo::exists(QStringLiteral("temp_run.py")));
}

void tst_IDE::run_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("output"); // paragraphs between the old prompt and the new header

    QTest::newRow("hi") << QStringLiteral("print('hi')") << QStringLiteral("hi\n\n\n");
    QTest::newRow("stderr only") << QStringLiteral("import sys\nsys.stderr.write('bad\\n')")
                                 << QStringLiteral("\nbad\n\n");
    QTest::newRow("failing script")
        << QStringLiteral("raise SystemExit('stop')") << QStringLiteral("\nstop\n\n");
    QTest::newRow("silent") << QString() << QStringLiteral("\n\n");
}

void tst_IDE::run()
{
    SKIP_WITHOUT_PROGRAM("python");
    QFETCH(QString, script);
    QFETCH(QString, output);
    ide->new_tab(script);
    QTest::keyClicks(terminal, QStringLiteral("half-typed"));
    const QString before = terminal->toPlainText();
    action(QStringLiteral("Run Python (F5)"))->trigger();

    QCOMPARE(terminal->toPlainText(),
             before + QLatin1Char('\n') + output + terminal->header_text + QStringLiteral("> "));
    QCOMPARE(terminal->min_edit_pos, terminal->toPlainText().size());
    QCOMPARE(SourceText::read(QStringLiteral("temp_run.py")).text, script);
}

void tst_IDE::runResolvesPathsInWorkingDirectory()
{
    SKIP_WITHOUT_PROGRAM("python");
    QVERIFY(QDir().mkdir(QStringLiteral("work")));
    write_file(QStringLiteral("work/data.txt"), "from work");
    ide->new_tab(QStringLiteral("print(open('data.txt').read(), end='')"));
    QTest::keyClicks(terminal, QStringLiteral("cd work"));
    QTest::keyClick(terminal, Qt::Key_Return);
    action(QStringLiteral("Run Python (F5)"))->trigger();

    const QStringList lines = terminal_lines();
    QCOMPARE(lines.at(lines.size() - 4), QStringLiteral("from work"));
    QVERIFY(QFileInfo::exists(dir->filePath(QStringLiteral("work/temp_run.py"))));
    QVERIFY(!QFileInfo::exists(dir->filePath(QStringLiteral("temp_run.py"))));
}

void tst_IDE::runCannotWriteRunsNothing()
{
    // An old temp_run.py that must not run; the working directory then becomes unwritable by
    // putting a folder where the file goes.
    write_file(QStringLiteral("marker.py"), "");
    QVERIFY(QDir().mkdir(QStringLiteral("temp_run.py")));
    ide->new_tab(QStringLiteral("print('ran')"));
    action(QStringLiteral("Run Python (F5)"))->trigger();

    const QStringList lines = terminal_lines();
    QVERIFY2(lines.at(lines.size() - 3).startsWith(QStringLiteral("Cannot write temp_run.py: ")),
             qPrintable(lines.at(lines.size() - 3)));
    QVERIFY(!terminal->toPlainText().contains(QStringLiteral("ran")));
}

// temp_run.py is the program's own file: a link of that name is replaced, never written through.
void tst_IDE::runReplacesALinkInsteadOfWritingThroughIt()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut on Windows, not a symbolic link");
#endif
    const QString victim = write_file(QStringLiteral("victim.py"), "precious\n");
    QVERIFY(QFile::link(victim, QStringLiteral("temp_run.py")));
    ide->new_tab(QStringLiteral("print('ran')"));
    action(QStringLiteral("Run Python (F5)"))->trigger();

    QCOMPARE(SourceText::read(victim).text, QStringLiteral("precious\n"));
    QVERIFY(!QFileInfo(QStringLiteral("temp_run.py")).isSymLink());
    QCOMPARE(SourceText::read(QStringLiteral("temp_run.py")).text, QStringLiteral("print('ran')"));
    QVERIFY(terminal_lines().contains(QStringLiteral("ran")));
}

void tst_IDE::runCannotStartPython()
{
    ide->new_tab(QStringLiteral("print('hi')"));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(dir->path()));
    action(QStringLiteral("Run Python (F5)"))->trigger();
    qputenv("PATH", path);

    const QStringList lines = terminal_lines();
    QVERIFY2(lines.at(lines.size() - 3).startsWith(QStringLiteral("Cannot start python: ")),
             qPrintable(lines.at(lines.size() - 3)));
    QCOMPARE(lines.last(), QStringLiteral("> "));
}

void tst_IDE::analyzerFailureIsToldInTerminal()
{
    auto *analyzer = ide->findChild<Analyzer *>();
    QVERIFY(analyzer);
    QTest::keyClicks(terminal, QStringLiteral("half"));
    emit analyzer->failed(QStringLiteral("The analyzer x failed: it printed nothing"));
    const QStringList lines = terminal_lines();
    QCOMPARE(lines.mid(lines.size() - 4),
             (QStringList{QStringLiteral("> half"),
                          QStringLiteral("The analyzer x failed: it printed nothing"),
                          terminal->header_text.chopped(1), QStringLiteral("> ")}));
}

// About `bytes` bytes of Python, in lines of 32 bytes.
static QByteArray large_source(qsizetype bytes)
{
    const QByteArray line = "x = 1  # a line of a large file\n";
    return line.repeated(bytes / line.size() + 1);
}

// The characters the document of `editor` holds.
static qsizetype characters(const QPlainTextEdit *editor)
{
    return editor->document()->characterCount() - 1;
}

// Runs the event loop until `condition` holds, for what an idle machine does in 60 s at most.
static bool wait_for(const std::function<bool()> &condition)
{
    return MachinePace::wait_for(condition, 60000, 5);
}

// Opens `path` with Open File, from the tree, or as a file named on the command line is opened.
void tst_IDE::open_by(const QString &how, const QString &path)
{
    if (how == QLatin1String("dialog")) {
        dialogs->answers = {path};
        action(QStringLiteral("Open File (Ctrl+O)"))->trigger();
    } else if (how == QLatin1String("tree")) {
        auto *model = qobject_cast<FolderModel *>(tree->model());
        QTRY_VERIFY_WITH_TIMEOUT(model->index_of(path).isValid(), 30000);
        emit tree->doubleClicked(model->index_of(path));
    } else {
        ide->open_path(path);
    }
}

// A large file opened from the dialog, from the tree or from the command line is shown before
// all of it is in, and then comes in whole.
void tst_IDE::aLargeFileIsShownBeforeAllOfItIsIn_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Open File") << QStringLiteral("dialog");
    QTest::newRow("the tree") << QStringLiteral("tree");
    QTest::newRow("the command line") << QStringLiteral("command line");
}

void tst_IDE::aLargeFileIsShownBeforeAllOfItIsIn()
{
    QFETCH(QString, how);
    const QByteArray bytes = large_source(8 << 20);
    const QString path = write_shown(bytes);
    QVERIFY(!path.isEmpty());
    open_by(how, path);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->tabText(0), QStringLiteral("large.py"));
    QPlainTextEdit *editor = this->editor(0);
    QVERIFY2(characters(editor) < bytes.size(), "the window waited for the whole file");
    QVERIFY(editor->document()->firstBlock().text().startsWith(QLatin1String("x = 1")));
    QVERIFY(wait_for([&] { return characters(editor) == bytes.size(); }));
    QCOMPARE(EditorTab::text(editor), QString::fromLatin1(bytes));
}

// Keys typed at the start and at the end of what has come in stay where they were typed, and the
// cursor with them; undo takes back the keys, never the file.
void tst_IDE::keysTypedWhileAFileComesInLandWhereTyped()
{
    const QByteArray bytes = large_source(8 << 20);
    const QString path = write_shown(bytes);
    QVERIFY(!path.isEmpty());
    ide->open_path(path);
    QPlainTextEdit *editor = this->editor(0);
    const qsizetype first = characters(editor);
    QVERIFY(wait_for([&] { return characters(editor) > first; }));
    QVERIFY2(characters(editor) < bytes.size(), "the window waited for the whole file");

    QTest::keyClicks(editor, QStringLiteral("A"));
    QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
    const int end = editor->textCursor().position();
    QTest::keyClicks(editor, QStringLiteral("B"));
    QVERIFY(wait_for([&] { return characters(editor) == bytes.size() + 2; }));
    const QString text = QString::fromLatin1(bytes);
    QCOMPARE(EditorTab::text(editor),
             QLatin1Char('A') + text.left(end - 1) + QLatin1Char('B') + text.mid(end - 1));
    QCOMPARE(editor->textCursor().position(), end + 1);

    QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(EditorTab::text(editor), QLatin1Char('A') + text);
    QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(EditorTab::text(editor), text);
    QVERIFY(!editor->document()->isUndoAvailable());
    QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(characters(editor), bytes.size());
    // Back to the text of the file: the tab closes without a question.
    emit tabs->tabCloseRequested(0);
    QCOMPARE(tabs->count(), 0);
    QCOMPARE(dialogs->asked.size(), 0);
}

// Nothing of the loading starts a diagnostics pass or hands the text to the analyzer; the first
// edit does. The tab counts the whole text as saved.
void tst_IDE::aFileComingInStartsNoAnalysis()
{
    const QByteArray bytes = large_source(8 << 20);
    const QString path = write_shown(bytes);
    QVERIFY(!path.isEmpty());
    ide->open_path(path);
    QPlainTextEdit *editor = this->editor(0);
    auto *analysis = editor->findChild<QTimer *>(QStringLiteral("analysis_timer"));
    auto *prepare = editor->findChild<QTimer *>(QStringLiteral("prepare_timer"));
    QVERIFY(analysis && prepare);
    QStringList started;
    const auto look = [&] {
        if (analysis->isActive())
            started.append(QStringLiteral("analysis at %1").arg(characters(editor)));
        if (prepare->isActive())
            started.append(QStringLiteral("prepare at %1").arg(characters(editor)));
    };
    QVERIFY(wait_for([&] {
        look();
        return characters(editor) == bytes.size();
    }));
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents();
        look();
    }
    QVERIFY2(started.isEmpty(), qPrintable(started.join(QLatin1String(", "))));

    QTest::keyClick(editor, Qt::Key_X);
    QVERIFY(analysis->isActive());
    QVERIFY(prepare->isActive());
    QTest::keyClick(editor, Qt::Key_Backspace);
    emit tabs->tabCloseRequested(0);
    QCOMPARE(tabs->count(), 0);
    QCOMPARE(dialogs->asked.size(), 0);
}

// Parts end anywhere in a file: in a character of several bytes, between CR and LF, in bytes that
// are not UTF-8, in a line longer than a part. The tab ends up with the text of the whole file,
// as SourceText reads it, and the terminal counts the bytes left out.
void tst_IDE::aFileInPartsKeepsItsTextExact_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const auto filler = [](qint64 size) {
        QByteArray lines = QByteArray("y = 2  # filler\n").repeated(int(size / 16 + 1));
        lines.truncate(size - 1);
        return lines + '\n';
    };
    const qint64 first = IDE::first_part;
    const qint64 part = IDE::part_size;
    QTest::newRow("a character across the first part's end")
        << filler(first - 1) + "\xE2\x82\xAC\n" + filler(first);
    QTest::newRow("a character across a later part's end")
        << filler(first + part - 2) + "\xF0\x9F\x90\x8D\n" + filler(part);
    QTest::newRow("CR LF across the first part's end")
        << filler(first - 2) + "a\r\nb\r\n" + filler(part);
    QTest::newRow("a lone CR at a part's end")
        << filler(first + 3 * part - 2) + "a\rb\r" + filler(part);
    QTest::newRow("bytes not UTF-8 at a part's end")
        << filler(first + part - 1) + "\xFF\xFE\n" + filler(part);
    QTest::newRow("a byte-order mark and a line longer than a part")
        << "\xEF\xBB\xBF" + QByteArray(3 * part, 'x') + "\n" + filler(first);
    QTest::newRow("a first line longer than the first part")
        << QByteArray(first + 100, 'x') + "\n" + filler(part) + "z = 3";
    QTest::newRow("more lines than are shown at once")
        << QByteArray("\n").repeated(IDE::first_lines * 3) + "last\n";
}

void tst_IDE::aFileInPartsKeepsItsTextExact()
{
    QFETCH(QByteArray, bytes);
    const QString path = write_file(QStringLiteral("parts.py"), bytes);
    const SourceText::ReadResult whole = SourceText::read(path);
    QVERIFY(whole.ok);
    ide->open_path(path);
    QPlainTextEdit *editor = this->editor(0);
    QVERIFY(wait_for([&] { return characters(editor) == whole.text.size(); }));
    QCOMPARE(EditorTab::text(editor), whole.text);
    const QString told = QStringLiteral("could not be read as UTF-8");
    if (whole.dropped == 0) {
        QVERIFY(!terminal->toPlainText().contains(told));
    } else {
        QVERIFY(wait_for([&] { return terminal->toPlainText().contains(told); }));
        QVERIFY2(terminal->toPlainText().contains(
                     QStringLiteral("%1 bytes %2").arg(whole.dropped).arg(told)),
                 qPrintable(terminal->toPlainText()));
    }
}

// A file larger than the editor takes is refused with its size before a byte of it is read: a
// sparse file of 2 GiB is no trouble, from the dialog, the tree or the command line.
void tst_IDE::aFileTooLargeIsRefusedUnread_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<qint64>("size");
    for (const char *how : {"dialog", "tree", "command line"}) {
        QTest::addRow("%s, one byte too many", how)
            << QString::fromLatin1(how) << qint64(IDE::largest_file + 1);
        QTest::addRow("%s, 2 GiB", how) << QString::fromLatin1(how) << (qint64(2) << 30);
    }
}

// What this process has read from files and pipes so far, where the system tells it.
static qint64 bytes_read()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = io.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

void tst_IDE::aFileTooLargeIsRefusedUnread()
{
    QFETCH(QString, how);
    QFETCH(qint64, size);
    const QString path = dir->filePath(QStringLiteral("huge.py"));
    QFile sparse(path);
    QVERIFY(sparse.open(QIODevice::WriteOnly));
    QVERIFY(sparse.resize(size));
    sparse.close();

    const qint64 before = bytes_read();
    open_by(how, path);
    if (QTest::currentTestFailed())
        return;
    const qint64 after = bytes_read();
    QCOMPARE(tabs->count(), 0);
    if (before >= 0)
        QVERIFY2(after - before < (1 << 20), qPrintable(QString::number(after - before)));
    const QLocale locale;
    const QStringList lines = terminal_lines();
    QCOMPARE(
        lines.mid(lines.size() - 3),
        (QStringList{QStringLiteral("Cannot open %1: it is %2 (%L3 bytes), and the editor "
                                    "opens files of at most %4")
                         .arg(QDir::toNativeSeparators(path), locale.formattedDataSize(size, 1))
                         .arg(size)
                         .arg(locale.formattedDataSize(IDE::largest_file, 0)),
                     terminal->header_text.chopped(1), QStringLiteral("> ")}));
}

// Past the most lines a tab takes, or past the most bytes (here, of a file that grows while it is
// read), the rest of the file is left unread, and the terminal says so.
void tst_IDE::aFileIsCutAtTheLimits_data()
{
    QTest::addColumn<qint64>("bytes"); // the limits
    QTest::addColumn<qint64>("lines");
    QTest::addColumn<QByteArray>("start"); // the file when opened
    QTest::addColumn<QByteArray>("grown"); // what is added to it right after
    QTest::addColumn<QString>("told");     // %1 for the path
    QByteArray numbered;
    for (int i = 0; i < 20000; ++i)
        numbered += "x = " + QByteArray::number(i) + '\n';
    QTest::newRow("more lines than the limit")
        << qint64(IDE::largest_file) << qint64(5000) << numbered << QByteArray()
        << QStringLiteral("%1 has more than %2 lines: only its first %2 were read; saving will "
                          "write the file without the rest")
               .arg(QStringLiteral("%1"), QLocale().toString(5000));
    QTest::newRow("as many lines as the limit")
        << qint64(IDE::largest_file) << qint64(20000) << numbered << QByteArray() << QString();
    QTest::newRow("grown past the byte limit")
        << qint64(1 << 20) << qint64(IDE::largest_line_count) << large_source(900 << 10)
        << large_source(500 << 10)
        << QStringLiteral("%1 grew past 1 MiB while it was read: only its first 1 MiB were read; "
                          "saving will write the file without the rest");
}

void tst_IDE::aFileIsCutAtTheLimits()
{
    QFETCH(qint64, bytes);
    QFETCH(qint64, lines);
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, grown);
    QFETCH(QString, told);
    const QString path = write_file(QStringLiteral("cut.py"), start);
    ide->set_file_limits(bytes, lines);
    ide->open_path(path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(grown), grown.size());
    file.close();

    const QString text = QString::fromLatin1(start + grown);
    qsizetype kept = std::min<qsizetype>(text.size(), bytes);
    for (qsizetype line = 0, at = 0; line < lines && at >= 0; ++line) {
        at = text.indexOf(QLatin1Char('\n'), at) + 1;
        if (line + 1 == lines && at > 0)
            kept = std::min(kept, at);
    }
    QPlainTextEdit *editor = this->editor(0);
    QVERIFY(wait_for([&] { return characters(editor) == kept; }));
    if (!told.isEmpty()) {
        const QString line = told.arg(QDir::toNativeSeparators(path));
        QVERIFY(wait_for([&] { return terminal_lines().contains(line); }));
    }
    for (int turn = 0; turn < 20; ++turn)
        QCoreApplication::processEvents();
    QCOMPARE(EditorTab::text(editor), text.left(kept));
    QCOMPARE(terminal->toPlainText().contains(QLatin1String("saving will write")), !told.isEmpty());
    emit tabs->tabCloseRequested(0);
    QCOMPARE(dialogs->asked.size(), 0);
}

// A tab, or the window, closes while its file is still coming in: at once when nothing was typed
// into it, after the question about unsaved text when something was.
void tst_IDE::closingWhileAFileComesIn()
{
    const QByteArray bytes = large_source(8 << 20);
    const QString path = write_shown(bytes);
    QVERIFY(!path.isEmpty());

    ide->open_path(path);
    QVERIFY2(characters(editor(0)) < bytes.size(), "the window waited for the whole file");
    emit tabs->tabCloseRequested(0);
    QCOMPARE(tabs->count(), 0);
    QCOMPARE(dialogs->asked.size(), 0);

    ide->open_path(path);
    QTest::keyClick(editor(0), Qt::Key_X);
    QVERIFY(characters(editor(0)) < bytes.size() + 1);
    emit tabs->tabCloseRequested(0); // Cancel
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(dialogs->asked.size(), 1);
    QCOMPARE(dialogs->asked.last().caption, QStringLiteral("Close Tab"));
    dialogs->discards = {true};
    emit tabs->tabCloseRequested(0);
    QCOMPARE(tabs->count(), 0);

    ide->open_path(path);
    QVERIFY(characters(editor(0)) < bytes.size());
    QVERIFY(ide->close());
    QCOMPARE(dialogs->asked.size(), 2);
    for (int turn = 0; turn < 20; ++turn)
        QCoreApplication::processEvents();
}

// Save and Run take the tab's whole text: while its file still comes in they say so and do nothing.
void tst_IDE::saveAndRunWaitForTheWholeFile()
{
    const QByteArray bytes = large_source(8 << 20);
    const QString path = write_file(QStringLiteral("large.py"), bytes);
    ide->open_path(path);
    QVERIFY2(characters(editor(0)) < bytes.size(), "the window waited for the whole file");
    action(QStringLiteral("Save (Ctrl+S)"))->trigger();
    action(QStringLiteral("Run Python (F5)"))->trigger();
    QCOMPARE(dialogs->asked.size(), 0);
    QVERIFY(!QFileInfo::exists(dir->filePath(QStringLiteral("temp_run.py"))));
    const QStringList told = terminal_lines().filter(QStringLiteral("yet"));
    QCOMPARE(
        told,
        (QStringList{QStringLiteral("Cannot save \"large.py\" yet: its file is still being read"),
                     QStringLiteral("Cannot run \"large.py\" yet: its file is still being read")}));

    QVERIFY(wait_for([&] { return characters(editor(0)) == bytes.size(); }));
    action(QStringLiteral("Save (Ctrl+S)"))->trigger();
    QCOMPARE(dialogs->asked.size(), 1);
    QCOMPARE(dialogs->asked.first().kind, QStringLiteral("save"));
}

QTEST_MAIN(tst_IDE)
#include "tst_ide.moc"
