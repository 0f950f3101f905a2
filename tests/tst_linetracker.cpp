/*
 * Fills a QPlainTextEdit, makes a LineTracker from its document and text, edits the document and
 * asks block_of where each line of the first text now stands. The edits come from the data rows as
 * short strings that linesFollowTheEdits carries out. The tracker has to be made after the text is
 * set and before the first edit, because its line numbers count in the text it was given.
 */
#include "diagnostics/linetracker.h"
#include "editor/editortab.h"

#include <QPlainTextEdit>
#include <QTest>
#include <QTextCursor>

// Where a line of a text taken from an editor stands after the edits made since, as a report on
// that text is shown: the edits are made through text cursors, as typing makes them.
class tst_LineTracker : public QObject
{
    Q_OBJECT

private slots:
    void linesFollowTheEdits_data();
    void linesFollowTheEdits();
    void documentGone();
};

void tst_LineTracker::linesFollowTheEdits_data()
{
    QTest::addColumn<QString>("text");
    // Each edit: "+POSITION:TEXT" inserts, "-POSITION:COUNT" removes, "{" and "}" make the edits
    // between them one, "undo" undoes the last.
    QTest::addColumn<QStringList>("edits");
    QTest::addColumn<QList<int>>("blocks"); // of each line of the text, -1 when gone

    // The letters stand at positions 0, 2, 3 and 5, the line breaks at 1 and 4.
    const QString three = QStringLiteral("a\nbb\nc");
    QTest::newRow("no edit") << three << QStringList() << QList<int>{0, 1, 2};
    QTest::newRow("lines added above")
        << three << QStringList{"+0:new\nlines\n"} << QList<int>{2, 3, 4};
    QTest::newRow("typed into a line")
        << three << QStringList{"+3:xyz", "+0:q"} << QList<int>{0, 1, 2};
    // The break goes in before bb, so all of that line moves down to block 2. Split at position 3
    // instead, as in the next row, its start stays behind and the line keeps block 1.
    QTest::newRow("a line break typed at a line's start")
        << three << QStringList{"+2:\n"} << QList<int>{0, 2, 3};
    QTest::newRow("a line split in two") << three << QStringList{"+3:\n"} << QList<int>{0, 1, 3};
    QTest::newRow("typed at a line's end") << three << QStringList{"+4:x"} << QList<int>{0, 1, 2};
    QTest::newRow("a line deleted with its break")
        << three << QStringList{"-2:3"} << QList<int>{0, -1, 1};
    QTest::newRow("the last line deleted with the break before it")
        << three << QStringList{"-4:2"} << QList<int>{0, 1, -1};
    QTest::newRow("a line emptied") << three << QStringList{"-2:2"} << QList<int>{0, 1, 2};
    // Without the break at 1 the text is "abb" and "c", so the first two lines share block 0.
    QTest::newRow("a line joined to the one before")
        << three << QStringList{"-1:1"} << QList<int>{0, 0, 1};
    QTest::newRow("lines above deleted") << three << QStringList{"-0:5"} << QList<int>{-1, -1, 0};
    QTest::newRow("a selection across lines replaced")
        << three << QStringList{"-1:4", "+1:X"} << QList<int>{0, -1, 0};
    // The two insertions count as one change reaching from b to the end of c. Both lines are
    // reported gone although their letters are still there, while d and e keep their blocks.
    QTest::newRow("one edit block, the span between gone")
        << QStringLiteral("a\nb\nc\nd\ne") << QStringList{"{", "+2:x", "+6:y", "}"}
        << QList<int>{0, -1, -1, 3, 4};
    // The text is whole again, but the line once removed stays gone; c goes from block 2 to 1 and
    // back.
    QTest::newRow("a deletion undone is new text")
        << three << QStringList{"-2:3", "undo"} << QList<int>{0, -1, 2};
    QTest::newRow("many edits") << three << QStringList{"+0:x\n", "-0:2", "+6:\n\n", "-1:1"}
                                << QList<int>{0, 0, 1};
}

void tst_LineTracker::linesFollowTheEdits()
{
    QFETCH(QString, text);
    QFETCH(QStringList, edits);
    QFETCH(QList<int>, blocks);
    QPlainTextEdit editor;
    // This also clears the undo history, so "undo" can reach nothing but the edits made below.
    editor.setPlainText(text);
    const LineTracker lines(editor.document(), EditorTab::text(&editor));
    QTextCursor cursor(editor.document());
    for (const QString &edit : std::as_const(edits)) {
        if (edit == QLatin1String("{")) {
            cursor.beginEditBlock();
        } else if (edit == QLatin1String("}")) {
            cursor.endEditBlock();
        } else if (edit == QLatin1String("undo")) {
            editor.undo();
        } else {
            // Positions count in the text as the earlier edits left it, not in the first text.
            const int position = edit.mid(1).section(QLatin1Char(':'), 0, 0).toInt();
            // All that follows the first colon: the text to insert, or the count to remove.
            const QString rest = edit.section(QLatin1Char(':'), 1);
            cursor.setPosition(position);
            if (edit.startsWith(QLatin1Char('+'))) {
                cursor.insertText(rest);
            } else {
                cursor.setPosition(position + rest.toInt(), QTextCursor::KeepAnchor);
                cursor.removeSelectedText();
            }
        }
    }
    QList<int> found;
    for (int line = 0; line < blocks.size(); ++line)
        found.append(lines.block_of(line));
    QCOMPARE(found, blocks);
    QCOMPARE(lines.block_of(blocks.size()), -1); // no such line
}

void tst_LineTracker::documentGone()
{
    auto editor = std::make_unique<QPlainTextEdit>();
    editor->setPlainText(QStringLiteral("a\nb"));
    const LineTracker lines(editor->document(), EditorTab::text(editor.get()));
    QCOMPARE(lines.block_of(1), 1);
    // Deletes the document along with the editor while the tracker lives on; block_of must then
    // answer -1 instead of reaching for it.
    editor.reset();
    QCOMPARE(lines.block_of(1), -1);
}

// QPlainTextEdit is a widget, so a full QApplication is needed.
QTEST_MAIN(tst_LineTracker)
#include "tst_linetracker.moc"
