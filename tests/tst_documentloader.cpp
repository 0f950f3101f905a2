#include "editor/documentloader.h"
#include "editor/editortab.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>

#include <memory>

// Filling an editor's document in parts: the text ends up whole and exact, comes in whole lines,
// keeps what the user types meanwhile where it was typed, leaves the undo history to the user's
// edits and tells nobody of its own edits but through `appended`.
class tst_DocumentLoader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void partsEndUpAsTheWholeText_data();
    void partsEndUpAsTheWholeText();
    void keysTypedWhileLoadingLandWhereTyped();
    void aSelectionToTheEndStaysWhereItWas();
    void closingTheEditorWhileLoadingStopsIt();

private:
    std::unique_ptr<QPlainTextEdit> editor;
};

// Parts handed out as a test lets them go: an empty part while none is there yet, nothing once
// the last has gone.
struct Parts
{
    QStringList waiting;
    bool last_given = false; // no more parts will be added
    int asked = 0;

    DocumentLoader::Source source()
    {
        return [this]() -> std::optional<QString> {
            ++asked;
            if (!waiting.isEmpty())
                return waiting.takeFirst();
            if (last_given)
                return std::nullopt;
            return QString();
        };
    }
};

void tst_DocumentLoader::init()
{
    editor = std::make_unique<QPlainTextEdit>();
    editor->resize(500, 300);
    editor->show();
    QVERIFY(QTest::qWaitForWindowExposed(editor.get()));
}

void tst_DocumentLoader::cleanup()
{
    editor.reset();
}

void tst_DocumentLoader::partsEndUpAsTheWholeText_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QStringList>("parts");
    QTest::newRow("lines cut anywhere")
        << QStringLiteral("def f(x):\n    ret")
        << QStringList{QStringLiteral("urn x\n\nprint("), QStringLiteral("f(1))\n")};
    QTest::newRow("no line break at the end")
        << QString() << QStringList{QStringLiteral("a\nb"), QStringLiteral("c")};
    QTest::newRow("a line longer than the parts")
        << QString()
        << QStringList{QStringLiteral("x = '"), QString(70, QLatin1Char('y')),
                       QString(70, QLatin1Char('z')), QStringLiteral("'\nnext\n")};
    QTest::newRow("empty parts") << QStringLiteral("start\n")
                                 << QStringList{QString(), QStringLiteral("a\n"), QString()};
    QTest::newRow("line breaks only")
        << QStringLiteral("\n") << QStringList{QStringLiteral("\n\n"), QStringLiteral("\n")};
    QTest::newRow("more lines than go in at once")
        << QString() << QStringList{QStringLiteral("x\n").repeated(5000), QStringLiteral("end")};
    QTest::newRow("nothing at all") << QString() << QStringList();
}

void tst_DocumentLoader::partsEndUpAsTheWholeText()
{
    QFETCH(QString, start);
    QFETCH(QStringList, parts);
    QTextDocument *document = editor->document();
    QSignalSpy edits(editor.get(), &QPlainTextEdit::textChanged);
    QSignalSpy changes(document, &QTextDocument::contentsChange);
    Parts given;
    given.waiting = parts;
    given.last_given = true;
    auto *loader = new DocumentLoader(editor.get(), given.source(), start);
    QCOMPARE(DocumentLoader::of(editor.get()), loader);
    QSignalSpy finished(loader, &DocumentLoader::finished);
    int end = 0;            // where the next part comes in
    QList<bool> line_ended; // whether each part appended ended a line
    connect(loader, &DocumentLoader::appended, this, [&](int from, int added) {
        QCOMPARE(from, end);
        end = from + added;
        line_ended.append(document->lastBlock().length() == 1);
    });

    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(EditorTab::text(editor.get()), start + parts.join(QString()));
    QVERIFY(!DocumentLoader::of(editor.get()));
    QCOMPARE(end, document->characterCount() - 1);
    // Only the last may leave a line without its end.
    QVERIFY(!line_ended.mid(0, line_ended.size() - 1).contains(false));
    QCOMPARE(editor->textCursor().position(), 0);
    QCOMPARE(editor->textCursor().anchor(), 0);
    QVERIFY(!document->isUndoAvailable());
    QCOMPARE(edits.count(), 0);
    QCOMPARE(changes.count(), 0);
}

// The user types at the start, and at the end of what has come in so far: the keys stay where
// they were typed, the cursor stays with them, and undo takes back the keys, not the loading.
void tst_DocumentLoader::keysTypedWhileLoadingLandWhereTyped()
{
    Parts given;
    given.waiting = {QStringLiteral("line 2\n")};
    auto *loader = new DocumentLoader(editor.get(), given.source(), QStringLiteral("line 1\n"));
    QSignalSpy finished(loader, &DocumentLoader::finished);
    QTRY_COMPARE(EditorTab::text(editor.get()), QStringLiteral("line 1\nline 2\n"));
    QVERIFY(!loader->edited());

    QTest::keyClicks(editor.get(), QStringLiteral("A"));
    QTest::keyClick(editor.get(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(editor.get(), QStringLiteral("BC"));
    QVERIFY(loader->edited());
    given.waiting = {QStringLiteral("line 3\n"), QStringLiteral("line 4")};
    given.last_given = true;
    QTRY_COMPARE(finished.count(), 1);

    QCOMPARE(EditorTab::text(editor.get()), QStringLiteral("Aline 1\nline 2\nBCline 3\nline 4"));
    QCOMPARE(editor->textCursor().position(), int(QStringLiteral("Aline 1\nline 2\nBC").size()));
    QTest::keyClicks(editor.get(), QStringLiteral("D"));
    QCOMPARE(EditorTab::text(editor.get()), QStringLiteral("Aline 1\nline 2\nBCDline 3\nline 4"));
    editor->undo();
    QCOMPARE(EditorTab::text(editor.get()), QStringLiteral("Aline 1\nline 2\nBCline 3\nline 4"));
    editor->undo();
    QCOMPARE(EditorTab::text(editor.get()), QStringLiteral("Aline 1\nline 2\nline 3\nline 4"));
    editor->undo();
    QCOMPARE(EditorTab::text(editor.get()), QStringLiteral("line 1\nline 2\nline 3\nline 4"));
    QVERIFY(!editor->document()->isUndoAvailable());
}

// A selection from somewhere to the end of what has come in stays the same selection.
void tst_DocumentLoader::aSelectionToTheEndStaysWhereItWas()
{
    Parts given;
    auto *loader = new DocumentLoader(editor.get(), given.source(), QStringLiteral("abc\ndef\n"));
    QSignalSpy finished(loader, &DocumentLoader::finished);
    QTRY_COMPARE(EditorTab::text(editor.get()), QStringLiteral("abc\ndef\n"));
    QTextCursor selection(editor->document());
    selection.setPosition(8);
    selection.setPosition(4, QTextCursor::KeepAnchor);
    editor->setTextCursor(selection);
    given.waiting = {QStringLiteral("ghi\n")};
    given.last_given = true;
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(editor->textCursor().anchor(), 8);
    QCOMPARE(editor->textCursor().position(), 4);
    QCOMPARE(editor->textCursor().selectedText(),
             QStringLiteral("def") + QChar::ParagraphSeparator);
}

void tst_DocumentLoader::closingTheEditorWhileLoadingStopsIt()
{
    Parts given;
    QPointer<DocumentLoader> loader =
        new DocumentLoader(editor.get(), given.source(), QStringLiteral("x\n"));
    QTRY_VERIFY(given.asked > 0);
    editor.reset();
    QVERIFY(!loader);
    const int asked = given.asked;
    given.waiting = {QStringLiteral("y\n")};
    for (int turn = 0; turn < 10; ++turn)
        QCoreApplication::processEvents();
    QCOMPARE(given.asked, asked);
}

QTEST_MAIN(tst_DocumentLoader)
#include "tst_documentloader.moc"
