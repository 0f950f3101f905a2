#include "app/ide.h"

#include "app/foldermodel.h"
#include "app/treeiconprovider.h"

#include "common/childprocess.h"
#include "common/sourcereader.h"
#include "common/sourcetext.h"
#include "diagnostics/analyzer.h"
#include "editor/documentloader.h"
#include "editor/editortab.h"
#include "editor/longlineview.h"
#include "editor/pythonhighlighter.h"
#include "terminal/terminal.h"

#include <QAction>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <optional>

static const QString run_file = QStringLiteral("temp_run.py");

// An editor remembers a digest of the text it last opened or saved, not the text itself, which may
// be large. SHA-1 is enough to tell a change, and four times as fast as SHA-256 here: the digest of
// a file being opened is taken as its parts come in, on the window's thread.
static const char saved_text_property[] = "saved_text_digest";
static constexpr auto digest_algorithm = QCryptographicHash::Sha1;

// Adds `text` to `digest` as the editor's document holds it: a paragraph separator, and the two
// characters that mark frames in a rich text, start a new line there, as a line feed does.
static void add_to_digest(QCryptographicHash &digest, QStringView text)
{
    const auto breaks_line = [](QChar c) {
        return c == QChar::ParagraphSeparator || c == QChar(0xFDD0) || c == QChar(0xFDD1);
    };
    QString normalised;
    if (std::any_of(text.cbegin(), text.cend(), breaks_line)) {
        normalised = text.toString();
        std::replace_if(normalised.begin(), normalised.end(), breaks_line, QLatin1Char('\n'));
        text = normalised;
    }
    digest.addData(QByteArrayView(reinterpret_cast<const char *>(text.constData()),
                                  text.size() * qsizetype(sizeof(QChar))));
}

static QByteArray digest_of(const QString &text)
{
    QCryptographicHash digest(digest_algorithm);
    add_to_digest(digest, text);
    return digest.result();
}

// A file being opened in parts: what reads it, and the lines and the digest of the text taken from
// it so far.
struct IDE::Opening
{
    Opening(const QString &path, qint64 bytes, qsizetype lines)
        : path(path), byte_limit(bytes), line_limit(lines), reader(path, bytes)
    {}
    const QString path;
    const qint64 byte_limit;
    const qsizetype line_limit;
    SourceReader reader;
    qsizetype lines = 0;
    bool all_lines = false;      // it has given `line_limit` lines
    bool too_many_lines = false; // and more text followed them
    QCryptographicHash digest{digest_algorithm};
};

// The tree's Name column: room for a name half as long again as "temp_analysis.py", with its
// icon and indentation, which fits the tree's side of the window at its initial size. The
// header's default width would cut such names short.
static int name_column_width(const QTreeView *tree)
{
    const int text = tree->fontMetrics().horizontalAdvance(QStringLiteral("temp_analysis.py"));
    const int icon = tree->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, tree);
    return text * 3 / 2 + 2 * icon + tree->indentation();
}

IDE::IDE(QWidget *parent)
    : QMainWindow(parent), analyzer(new Analyzer(Analyzer::default_command(), this)),
      dialogs(std::make_unique<FileDialogs>())
{
    setup_window();
    setup_actions();
    setup_terminal();
    setup_tabs();
    setup_tree();
    setup_layout();
}

IDE::~IDE()
{
    delete model; // before the icon provider it uses
}

void IDE::set_dialogs(std::unique_ptr<FileDialogs> replacement)
{
    dialogs = std::move(replacement);
}

void IDE::set_file_limits(qint64 bytes, qsizetype lines)
{
    file_limit = bytes;
    line_limit = lines;
}

void IDE::setup_window()
{
    setWindowTitle(QStringLiteral("Quillmere IDE"));
    resize(1100, 700);
    const QString icon = QStringLiteral("icon.ico");
    if (QFileInfo::exists(icon))
        setWindowIcon(QIcon(icon));
    EditorTab::register_font_substitute();
}

void IDE::setup_actions()
{
    QMenu *file_menu = menuBar()->addMenu(QStringLiteral("File"));
    QMenu *run_menu = menuBar()->addMenu(QStringLiteral("Run"));

    // The text repeats the shortcut, so menus show it twice: in the text and in the key column.
    const auto make_action = [this](const QString &name, const QString &keys) {
        auto *action = new QAction(QStringLiteral("%1 (%2)").arg(name, keys), this);
        action->setShortcut(QKeySequence(keys));
        return action;
    };
    QAction *new_file = make_action(QStringLiteral("New File"), QStringLiteral("Ctrl+N"));
    QAction *open = make_action(QStringLiteral("Open File"), QStringLiteral("Ctrl+O"));
    QAction *open_dir = make_action(QStringLiteral("Open Folder"), QStringLiteral("Ctrl+Shift+O"));
    QAction *save = make_action(QStringLiteral("Save"), QStringLiteral("Ctrl+S"));
    QAction *run = make_action(QStringLiteral("Run Python"), QStringLiteral("F5"));

    connect(new_file, &QAction::triggered, this, [this] { new_tab(); });
    connect(open, &QAction::triggered, this, &IDE::open_file_dialog);
    connect(open_dir, &QAction::triggered, this, &IDE::open_folder);
    connect(save, &QAction::triggered, this, &IDE::save_file);
    connect(run, &QAction::triggered, this, &IDE::run_current_file);

    file_menu->addActions({new_file, open, open_dir, save});
    run_menu->addAction(run);

    QToolBar *toolbar = addToolBar(QStringLiteral("Main"));
    toolbar->addActions({new_file, open, save, run});

    // Ctrl+L lives on the window itself, so it clears the terminal wherever the focus is.
    auto *clear_terminal = new QAction(this);
    clear_terminal->setShortcut(QKeySequence(QStringLiteral("Ctrl+L")));
    connect(clear_terminal, &QAction::triggered, this, [this] {
        terminal->clear();
        terminal->insert_prompt();
    });
    addAction(clear_terminal);
}

void IDE::setup_terminal()
{
    terminal = new Terminal;
    terminal->setObjectName(QStringLiteral("terminal"));
    terminal->setMaximumHeight(200);
    connect(terminal, &Terminal::directory_changed, this, &IDE::update_tree);
    // The analyzer gets ready for the first pass in a folder only while there is a tab to check:
    // a language server at rest holds more memory than the whole window.
    connect(terminal, &Terminal::directory_changed, this, [this] {
        if (tabs->count() > 0)
            analyzer->warm_up();
    });
    connect(analyzer, &Analyzer::failed, this, &IDE::report);
    connect(analyzer, &Analyzer::told, this, &IDE::report);
}

void IDE::setup_tabs()
{
    tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("tabs"));
    tabs->setTabsClosable(true);
    connect(tabs, &QTabWidget::tabCloseRequested, this, &IDE::close_tab);
}

void IDE::setup_tree()
{
    // The model reads folders on other threads and tells files' types by their names: reading a
    // large folder, or every file of it, on the window's thread would hold the window for seconds.
    tree_icons = std::make_unique<TreeIconProvider>();
    model = new FolderModel(tree_icons.get(), this);
    tree = new QTreeView;
    tree->setObjectName(QStringLiteral("tree"));
    // Every row is one line of the same height, so the view need not measure each row of a large
    // folder as it lays the rows out.
    tree->setUniformRowHeights(true);
    tree->setModel(model);
    tree->setColumnWidth(0, name_column_width(tree));
    update_tree(QDir::currentPath());
    connect(tree, &QTreeView::doubleClicked, this, &IDE::open_file);
}

void IDE::setup_layout()
{
    auto *right = new QWidget;
    auto *column = new QVBoxLayout(right);
    column->addWidget(tabs);
    column->addWidget(terminal);

    auto *splitter = new QSplitter;
    splitter->addWidget(tree);
    splitter->addWidget(right);
    splitter->setSizes({250, 850});
    setCentralWidget(splitter);
}

void IDE::new_tab(const QString &text, const QString &title)
{
    QPlainTextEdit *editor = add_editor(text, title);
    EditorTab::highlighter(editor)->colour_held();
    remember_saved_text(editor, EditorTab::text(editor));
}

QPlainTextEdit *IDE::add_editor(const QString &text, const QString &title)
{
    auto *editor = new QPlainTextEdit;
    // The look first, so that the text is laid out in the editor's font from the start.
    editor->setStyleSheet(QLatin1String(EditorTab::style_sheet));
    editor->ensurePolished();
    // The highlighter comes before the text and colours its first screen as the document takes
    // it in; the rest follows between turns of the event loop, so that a large file is shown at
    // once. None of it counts as a change of the text, which would start an analysis.
    auto *highlighter = new PythonHighlighter(editor->document());
    highlighter->hold_colouring();
    editor->setPlainText(text);
    highlighter->end_hold();
    new LongLineView(editor);
    // The timer is connected after the text is set, so a freshly filled tab is not analysed.
    analyzer->attach(editor);
    if (tabs->count() == 0)
        analyzer->warm_up(); // the first tab: from now on there is something to check
    tabs->setCurrentIndex(tabs->addTab(editor, title));
    editor->setFocus(); // a new tab is where the user types next
    return editor;
}

void IDE::remember_saved_text(QPlainTextEdit *editor, const QString &text)
{
    editor->setProperty(saved_text_property, digest_of(text));
}

bool IDE::has_unsaved_text(const QPlainTextEdit *editor)
{
    // A tab whose file is still coming in holds unsaved text once the user has changed it.
    if (const DocumentLoader *loader = DocumentLoader::of(editor))
        return loader->edited();
    return editor->property(saved_text_property).toByteArray() !=
           digest_of(EditorTab::text(editor));
}

void IDE::close_tab(int index)
{
    QWidget *page = tabs->widget(index);
    const auto *editor = qobject_cast<QPlainTextEdit *>(page);
    if (editor && has_unsaved_text(editor) &&
        !dialogs->discard_changes(this, QStringLiteral("Close Tab"),
                                  QStringLiteral("\"%1\" has changes that were not saved. Close "
                                                 "it and discard them?")
                                      .arg(tabs->tabText(index))))
        return;
    tabs->removeTab(index);
    delete page; // with it go its highlighter, its timer and any pass still pending for it
}

void IDE::update_tree(const QString &path)
{
    model->set_root_path(path);
    tree->setRootIndex({}); // the top-level rows are the entries of the root
}

QPlainTextEdit *IDE::current_editor() const
{
    return qobject_cast<QPlainTextEdit *>(tabs->currentWidget());
}

void IDE::report(const QString &message)
{
    terminal->append(message);
    terminal->insert_prompt();
}

void IDE::open_file_dialog()
{
    const QString path = dialogs->open_file_name(
        this, QStringLiteral("Open File"), QStringLiteral("Python Files (*.py);;All Files (*)"));
    if (!path.isEmpty())
        open_path(path);
}

void IDE::open_file(const QModelIndex &index)
{
    // A folder only expands or collapses; anything else is opened or refused with a reason (a
    // FIFO, a device, a dangling link).
    const QString path = model->file_path(index);
    if (!QFileInfo(path).isDir())
        open_path(path);
}

void IDE::open_path(const QString &path)
{
    const auto opening = std::make_shared<Opening>(path, file_limit, line_limit);
    SourceReader &reader = opening->reader;
    const QString native = QDir::toNativeSeparators(path);
    // Its size is looked at before a byte is read: a file too large to edit is not read at all.
    if (reader.error().isEmpty() && reader.size() > file_limit) {
        const QLocale locale;
        report(QStringLiteral("Cannot open %1: it is %2 (%L3 bytes), and the editor opens files of "
                              "at most %4")
                   .arg(native, locale.formattedDataSize(reader.size(), 1))
                   .arg(reader.size())
                   .arg(locale.formattedDataSize(file_limit, 0)));
        return;
    }
    const QString first = take_part(*opening, reader.read(first_part));
    if (!reader.error().isEmpty()) {
        report(QStringLiteral("Cannot open %1: %2").arg(native, reader.error()));
        return;
    }
    const QString title = QFileInfo(path).fileName();
    const qsizetype shown = DocumentLoader::whole_lines(first, first_lines);
    if (reader.at_end() && opening->lines <= first_lines) {
        new_tab(first, title);
        opened(current_editor(), *opening);
        return;
    }
    // The first lines are shown at once; the rest comes in between turns of the event loop.
    QPlainTextEdit *editor = add_editor(first.left(shown), title);
    auto *loader = new DocumentLoader(
        editor,
        [opening]() -> std::optional<QString> {
            if (opening->reader.at_end() || opening->all_lines)
                return std::nullopt;
            return take_part(*opening, opening->reader.read(part_size));
        },
        first.mid(shown));
    connect(loader, &DocumentLoader::appended, editor->findChild<LongLineView *>(),
            &LongLineView::keep_glyphs);
    connect(loader, &DocumentLoader::finished, editor, [this, editor, opening] {
        editor->setProperty(saved_text_property, opening->digest.result());
        EditorTab::highlighter(editor)->colour_held();
        opened(editor, *opening);
    });
}

// Takes `part` as the next part of the text of `opening`, up to the line break that ends its
// last line allowed.
QString IDE::take_part(Opening &opening, QString part)
{
    const qsizetype room = opening.line_limit - opening.lines;
    const qsizetype lines = part.count(QLatin1Char('\n'));
    if (lines >= room) {
        const qsizetype end = DocumentLoader::whole_lines(part, room);
        opening.all_lines = true;
        opening.too_many_lines = end < part.size() || (!opening.reader.at_end() &&
                                                       !opening.reader.read(part_size).isEmpty());
        part.truncate(end);
    }
    opening.lines += std::min(lines, room);
    add_to_digest(opening.digest, part);
    return part;
}

// What follows the opening of a file once all of it is in the tab: its text is handed to the
// analyzer ahead of the first pass, and what was not read of the file is told.
void IDE::opened(QPlainTextEdit *editor, const Opening &opening)
{
    // The language server checks a text new to it slowest: those checks are best done now, while
    // the user reads, rather than in the first pauses after editing. The hand-over of a text of
    // megabytes takes a while (tens of milliseconds for 8 MB): not in the turn that took the last
    // part in.
    QTimer::singleShot(0, editor, [this, editor] { analyzer->prepare_now(editor); });
    const SourceReader &reader = opening.reader;
    const QString native = QDir::toNativeSeparators(opening.path);
    if (!reader.error().isEmpty())
        report(QStringLiteral("%1 could not be read to its end (%2); saving will write the file "
                              "without the rest")
                   .arg(native, reader.error()));
    if (reader.cut_short())
        report(QStringLiteral("%1 grew past %2 while it was read: only its first %2 were read; "
                              "saving will write the file without the rest")
                   .arg(native, QLocale().formattedDataSize(opening.byte_limit, 0)));
    if (opening.too_many_lines)
        report(QStringLiteral("%1 has more than %L2 lines: only its first %L2 were read; saving "
                              "will write the file without the rest")
                   .arg(native)
                   .arg(opening.line_limit));
    if (reader.dropped() == 0)
        return;
    const bool one = reader.dropped() == 1;
    const QString count =
        one ? QStringLiteral("1 byte") : QStringLiteral("%L1 bytes").arg(reader.dropped());
    report(
        QStringLiteral("%1: %2 could not be read as UTF-8; saving will write the file without %3")
            .arg(native, count, one ? QStringLiteral("it") : QStringLiteral("them")));
}

// Whether `editor` holds the whole of its file; when not, says so in the terminal, for `what`.
bool IDE::loaded_whole(const QPlainTextEdit *editor, const QString &what)
{
    if (!DocumentLoader::of(editor))
        return true;
    report(QStringLiteral("Cannot %1 \"%2\" yet: its file is still being read")
               .arg(what, tabs->tabText(tabs->indexOf(editor))));
    return false;
}

void IDE::save_file()
{
    QPlainTextEdit *editor = current_editor();
    if (!editor || !loaded_whole(editor, QStringLiteral("save")))
        return;
    const QString path = dialogs->save_file_name(this, QStringLiteral("Save File"));
    if (path.isEmpty())
        return;
    const QString text = EditorTab::text(editor);
    const QString error = SourceText::write(path, text);
    if (!error.isEmpty()) {
        report(QStringLiteral("Cannot save %1: %2").arg(QDir::toNativeSeparators(path), error));
        return;
    }
    remember_saved_text(editor, text);
    tabs->setTabText(tabs->indexOf(editor), QFileInfo(path).fileName());
}

void IDE::open_folder()
{
    const QString path = dialogs->existing_directory(this, QStringLiteral("Open Folder"));
    if (!path.isEmpty())
        update_tree(path);
}

void IDE::run_current_file()
{
    QPlainTextEdit *editor = current_editor();
    if (!editor || !loaded_whole(editor, QStringLiteral("run")))
        return;
    // An older temp_run.py must never run in place of the tab's text.
    const QString error = SourceText::write_own(run_file, EditorTab::text(editor));
    if (!error.isEmpty()) {
        report(QStringLiteral("Cannot write %1: %2").arg(run_file, error));
        return;
    }
    terminal->run_python(run_file);
    terminal->insert_prompt();
}

void IDE::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // The window system's requests to close come to the window handle, which exists from now on.
    windowHandle()->installEventFilter(this);
}

bool IDE::eventFilter(QObject *watched, QEvent *event)
{
    // While the question about unsaved text is open, the toolkit would take a further request of
    // the window system's to close as granted, without asking the window: it is refused here.
    if (event->type() == QEvent::Close && asking_to_close && watched == windowHandle()) {
        event->ignore();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void IDE::closeEvent(QCloseEvent *event)
{
    if (asking_to_close) { // a further request while the question is open
        event->ignore();
        return;
    }
    if (!discard_confirmed && !may_discard_unsaved_text()) {
        event->ignore();
        return;
    }
    // A script is running, and the window goes on with its events meanwhile: stop it, and close
    // once it has returned, without asking again.
    if (ChildProcess::waiting() > 0) {
        discard_confirmed = true;
        event->ignore();
        ChildProcess::stop();
        if (!close_pending) {
            close_pending = true;
            QTimer::singleShot(50, this, [this] {
                close_pending = false;
                close();
            });
        }
        return;
    }
    event->accept();
}

bool IDE::may_discard_unsaved_text()
{
    QStringList unsaved;
    for (int i = 0; i < tabs->count(); ++i) {
        const auto *editor = qobject_cast<QPlainTextEdit *>(tabs->widget(i));
        if (editor && has_unsaved_text(editor))
            unsaved.append(QStringLiteral("\"%1\"").arg(tabs->tabText(i)));
    }
    if (unsaved.isEmpty())
        return true;
    const QString what = unsaved.size() == 1 ? QStringLiteral("%1 has changes").arg(unsaved.first())
                                             : QStringLiteral("%1 tabs have changes (%2)")
                                                   .arg(unsaved.size())
                                                   .arg(unsaved.join(QLatin1String(", ")));
    // Closing during a run stops the script too.
    const QString close = ChildProcess::waiting() > 0
                              ? QStringLiteral("Stop the running script, close the window")
                              : QStringLiteral("Close the window");
    asking_to_close = true;
    const bool discard = dialogs->discard_changes(
        this, QStringLiteral("Close Window"),
        QStringLiteral("%1 that were not saved. %2 and discard them?").arg(what, close));
    asking_to_close = false;
    return discard;
}
