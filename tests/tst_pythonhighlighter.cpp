/*
 * Checks PythonHighlighter against tables of expected colours and against RuleTableHighlighter,
 * which serves as the reference. Formats are read back from the block layouts and compared whole,
 * or as one letter per UTF-16 unit where a readable pattern helps. The first tests colour bare
 * documents, at once or after an edit; the later ones use a shown QPlainTextEdit with a
 * LongLineView, where colouring follows the view or goes on while events are processed. Where
 * colouring is held, the hold is set before the text is filled in, and the outcome is awaited with
 * QTRY macros.
 */
#include "editor/documentloader.h"
#include "editor/longlineview.h"
#include "editor/pythonhighlighter.h"
#include "editor/ruletablehighlighter.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

// The final format of every character of a block, as the layout holds it.
static QList<QTextCharFormat> char_formats(const QTextBlock &block)
{
    // A block's length counts its line separator, which carries no colour, so an empty line gives
    // an empty list.
    QList<QTextCharFormat> formats(block.length() - 1);
    for (const QTextLayout::FormatRange &range : block.layout()->formats()) {
        // A range is cut to the characters of the line, so one that starts before it or runs past
        // its end cannot index outside the list. Where ranges overlap, the later one in the
        // layout's list wins.
        const int end = qMin(range.start + range.length, int(formats.size()));
        for (int i = qMax(range.start, 0); i < end; ++i)
            formats[i] = range.format;
    }
    return formats;
}

// One letter per colouring: K keyword, F function call, N number, V variable, C comment,
// S string, '.' no format, '?' anything else.
static QChar letter_for(const QTextCharFormat &format)
{
    // Tested before the colours, because a format without a foreground still reports a colour and
    // would otherwise come out as '?'.
    if (format == QTextCharFormat())
        return u'.';
    struct Legend
    {
        const char *colour;
        bool bold;
        char16_t letter;
    };
    static const Legend legend[] = {
        {"#ff7b72", true, u'K'},  {"#d2a8ff", false, u'F'}, {"#79c0ff", false, u'N'},
        {"#ffa657", false, u'V'}, {"#8b949e", false, u'C'}, {"#a5d6ff", false, u'S'},
    };
    const QString colour = format.foreground().color().name();
    const bool bold = format.fontWeight() == QFont::Bold;
    for (const Legend &entry : legend) {
        // Colour and weight must both agree: the keyword colour in normal weight gives '?', not K,
        // so a lost bold shows up in the letter patterns too.
        if (colour == QLatin1String(entry.colour) && bold == entry.bold)
            return entry.letter;
    }
    return u'?';
}

static QString describe(const QTextCharFormat &format)
{
    if (format == QTextCharFormat())
        return QStringLiteral("no format");
    return format.foreground().color().name() + QStringLiteral(" weight ") +
           QString::number(format.fontWeight());
}

static QString escaped(const QString &text)
{
    QString result;
    for (const QChar c : text) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7f)
            result += c;
        else
            result += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return result;
}

// The colouring of a block as letters.
static QString letters(const QTextBlock &block)
{
    QString line;
    for (const QTextCharFormat &format : char_formats(block))
        line += letter_for(format);
    return line;
}

// The colouring of a whole document as letters, lines separated by "\n".
template <typename Highlighter> static QString colouring(const QString &text)
{
    QTextDocument document;
    document.setPlainText(text);
    Highlighter highlighter(&document);
    // The colouring is asked for directly, so the letters can be read without running the event
    // loop.
    highlighter.rehighlight();
    QStringList lines;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        lines.append(letters(block));
    return lines.join(u'\n');
}

// The order counts as well as the words: keywords() compares the whole list, and rules_data()
// takes a word's place here as the index of its rule. The same words also feed the random lines.
static const QStringList expected_keywords = {
    QStringLiteral("and"),     QStringLiteral("as"),       QStringLiteral("assert"),
    QStringLiteral("break"),   QStringLiteral("class"),    QStringLiteral("continue"),
    QStringLiteral("def"),     QStringLiteral("del"),      QStringLiteral("elif"),
    QStringLiteral("else"),    QStringLiteral("except"),   QStringLiteral("False"),
    QStringLiteral("finally"), QStringLiteral("for"),      QStringLiteral("from"),
    QStringLiteral("global"),  QStringLiteral("if"),       QStringLiteral("import"),
    QStringLiteral("in"),      QStringLiteral("is"),       QStringLiteral("lambda"),
    QStringLiteral("None"),    QStringLiteral("nonlocal"), QStringLiteral("not"),
    QStringLiteral("or"),      QStringLiteral("pass"),     QStringLiteral("raise"),
    QStringLiteral("return"),  QStringLiteral("True"),     QStringLiteral("try"),
    QStringLiteral("while"),   QStringLiteral("with"),     QStringLiteral("yield"),
};

// The slots ending in _data fill the table for the slot of the same name, which Qt Test then runs
// once for each row. Rows stay independent of each other because the tests build their documents,
// editors and highlighters afresh.
class tst_PythonHighlighter : public QObject
{
    Q_OBJECT

private slots:
    void keywords();
    void rules_data();
    void rules();
    void colouring_data();
    void colouring();
    void editing_recolours_line_data();
    void editing_recolours_line();
    void same_as_rule_table_on_random_lines_data();
    void same_as_rule_table_on_random_lines();
    void same_as_rule_table_on_standard_library_data();
    void same_as_rule_table_on_standard_library();
    void same_as_rule_table_after_edits_of_long_lines_data();
    void same_as_rule_table_after_edits_of_long_lines();
    void very_long_line_coloured_where_shown_data();
    void very_long_line_coloured_where_shown();
    void held_colouring_ends_as_a_full_one_data();
    void held_colouring_ends_as_a_full_one();
    void lines_appended_quietly_are_coloured();
    void background_colouring_stops_at_its_bound();

private:
    static void compare_with_rule_table(const QString &text);
};

void tst_PythonHighlighter::keywords()
{
    QTextDocument document;
    const PythonHighlighter highlighter(&document);
    QCOMPARE(highlighter.keywords, expected_keywords);
}

void tst_PythonHighlighter::rules_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<bool>("bold");

    // The 33 keywords take rule indexes 0 to 32, while the row names count from 1: "and" is index
    // 0 in the row "1 keyword and". The three general rules follow at 33, 34 and 35.
    for (int i = 0; i < expected_keywords.size(); ++i) {
        const QString &word = expected_keywords.at(i);
        QTest::addRow("%d keyword %s", i + 1, qPrintable(word))
            << i << QStringLiteral("\\b%1\\b").arg(word) << QStringLiteral("#ff7b72") << true;
    }
    QTest::newRow("34 function call")
        << 33 << QStringLiteral("\\b[A-Za-z0-9_]+(?=\\()") << QStringLiteral("#d2a8ff") << false;
    QTest::newRow("35 number") << 34 << QStringLiteral("\\b[0-9]+\\b") << QStringLiteral("#79c0ff")
                               << false;
    QTest::newRow("36 variable") << 35 << QStringLiteral("\\b[a-z_][a-zA-Z0-9_]*\\b(?!\\()")
                                 << QStringLiteral("#ffa657") << false;
}

void tst_PythonHighlighter::rules()
{
    QFETCH(int, index);
    QFETCH(QString, pattern);
    QFETCH(QString, colour);
    QFETCH(bool, bold);

    QTextDocument document;
    const PythonHighlighter highlighter(&document);
    // 33 keyword rules and three general ones. Checked before at(index), so a shorter list fails
    // here instead of being read past its end.
    QCOMPARE(highlighter.rules.size(), 36);
    const PythonHighlighter::Rule &rule = highlighter.rules.at(index);
    QCOMPARE(rule.pattern.pattern(), pattern);
    QCOMPARE(rule.pattern.patternOptions(), QRegularExpression::NoPatternOption);
    QVERIFY2(rule.pattern.isValid(), qPrintable(rule.pattern.errorString()));
    QCOMPARE(rule.format.foreground().color().name(), colour);
    // A format whose weight was not set reads as QFont::Normal, so the rules that are not bold
    // pass whether or not they set one.
    QCOMPARE(rule.format.fontWeight(), bold ? int(QFont::Bold) : int(QFont::Normal));
}

void tst_PythonHighlighter::colouring_data()
{
    QTest::addColumn<QString>("text");
    // One letter per UTF-16 unit, see letter_for(); lines separated by "\n".
    QTest::addColumn<QString>("expected");

    QTest::newRow("call, string and comment")
        << QStringLiteral("print(\"hi\")  # done") << QStringLiteral("FFFFF.SSSS...CCCCCC");
    // "return" also fits the variable pattern, whose rule comes last, yet K is expected: a keyword
    // must not end up in the variable colour.
    QTest::newRow("keyword and variable")
        << QStringLiteral("return x") << QStringLiteral("KKKKKK.V");
    QTest::newRow("capitalised keywords")
        << QStringLiteral("True False None") << QStringLiteral("KKKK.KKKKK.KKKK");
    QTest::newRow("async and await are not keywords")
        << QStringLiteral("async await x") << QStringLiteral("VVVVV.VVVVV.V");
    // "if" before a parenthesis fits both the keyword and the call pattern, and the call colour
    // wins. The variable pattern cannot match it there, because it refuses a name followed by a
    // parenthesis.
    QTest::newRow("keyword called") << QStringLiteral("if(x)") << QStringLiteral("FF.V.");
    QTest::newRow("space before parenthesis")
        << QStringLiteral("foo (1)") << QStringLiteral("VVV..N.");
    QTest::newRow("class name alone") << QStringLiteral("MyClass") << QStringLiteral(".......");
    QTest::newRow("class name called")
        << QStringLiteral("MyClass()") << QStringLiteral("FFFFFFF..");
    QTest::newRow("digits in names and floats")
        << QStringLiteral("x1 = 3.14") << QStringLiteral("VV...N.NN");
    // The '#' at offset 6 starts a comment even though it stands inside a string. The string keeps
    // its own colour on offsets 4 to 8, and the comment shows from offset 9 to the end, where y
    // would otherwise be a variable.
    QTest::newRow("hash inside string starts comment")
        << QStringLiteral("x = \"a#b\" + y") << QStringLiteral("V...SSSSSCCCC");
    // The lone apostrophe has no partner, so it stays part of the comment, while the closed pair
    // of double quotes is coloured as a string on top of it.
    QTest::newRow("string inside comment, lone apostrophe")
        << QStringLiteral("# it's \"quoted\"") << QStringLiteral("CCCCCCCSSSSSSSS");
    QTest::newRow("keywords inside comment")
        << QStringLiteral("pass  # return None") << QStringLiteral("KKKK..CCCCCCCCCCCCC");
    QTest::newRow("words after comment and string")
        << QStringLiteral("x # \"s\" y") << QStringLiteral("V.CCSSSCC");
    // Each line is coloured on its own. Of three quotes the first two pair up as an empty string
    // and the third is left without a format; the words between the two markers are coloured as
    // code.
    QTest::newRow("triple-quoted text spans lines")
        << QStringLiteral("\"\"\"\nthis is not code\n\"\"\"")
        << QStringLiteral("SS.\nVVVV.KK.KKK.VVVV\nSS.");
    QTest::newRow("docstring on one line")
        << QStringLiteral("\"\"\"doc\"\"\"") << QStringLiteral("SSSSSSSSS");
    QTest::newRow("no state between lines")
        << QStringLiteral("s = \"ab\ncd\"") << QStringLiteral("V....VV\nVV.");
    QTest::newRow("unclosed quote") << QStringLiteral("x = \"abc") << QStringLiteral("V....VVV");
    QTest::newRow("adjacent single-quoted strings")
        << QStringLiteral("'a''b'") << QStringLiteral("SSSSSS");
    // The two kinds of quote are matched independently: the double-quoted string covers offsets 0
    // to 5 and the single-quoted one 3 to 8, so together they colour 0 to 8.
    QTest::newRow("overlapping double and single strings")
        << QStringLiteral("\"a 'b\" c' d") << QStringLiteral("SSSSSSSSS.V");
    QTest::newRow("keyword right after string")
        << QStringLiteral("\"a\"if") << QStringLiteral("SSSKK");
    QTest::newRow("non-ASCII letter splits word")
        << QStringLiteral("na\u00efve") << QStringLiteral("VV.VV");
    QTest::newRow("latin-1 letter before keyword")
        << QStringLiteral("\u00e9if \u00ef1") << QStringLiteral(".KK..N");
    QTest::newRow("no-break space") << QStringLiteral("x\u00a0y") << QStringLiteral("V.V");
    // The emoji takes two UTF-16 units and therefore two dots, and it ends the word before it, so
    // "if" is still a keyword.
    QTest::newRow("emoji between words")
        << QStringLiteral("x\U0001F600if") << QStringLiteral("V..KK");
    // "42" before a parenthesis fits the number and the call pattern, and here the number colour
    // wins; "f2" fits the call pattern alone.
    QTest::newRow("digits called")
        << QStringLiteral("42(x) f2(3)") << QStringLiteral("NN.V..FF.N.");
    QTest::newRow("digits then letters called")
        << QStringLiteral("2x(1)") << QStringLiteral("FF.N.");
    QTest::newRow("capitalised call") << QStringLiteral("Foo_1(2)") << QStringLiteral("FFFFF.N.");
    // Only 10 is a number here. In the other three a letter or an underscore touches the digits,
    // so there is no word boundary after them, and no variable can start at a digit.
    QTest::newRow("numbers need whole digit runs") << QStringLiteral("x = 10 + 0x1F + 1_000 + 2e5")
                                                   << QStringLiteral("V...NN.....................");
    QTest::newRow("keyword lookalikes")
        << QStringLiteral("iffy _if classy Truex If") << QStringLiteral("VVVV.VVV.VVVVVV.........");
    QTest::newRow("tab and definition")
        << QStringLiteral("\tdef f(a):") << QStringLiteral(".KKK.F.V..");
    QTest::newRow("empty line") << QString() << QString();
}

void tst_PythonHighlighter::colouring()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // A newline counts as one unit on both sides, so the lengths agree for rows of several lines
    // as well.
    QCOMPARE(expected.size(), text.size()); // the table itself must line up

    // The leading :: picks the template at file scope, which the test slot of the same name hides
    // inside this class. Both highlighters must give the expected letters, so the reference used
    // in the later comparisons is itself held to this table.
    QCOMPARE(::colouring<PythonHighlighter>(text), expected);
    QCOMPARE(::colouring<RuleTableHighlighter>(text), expected);
}

void tst_PythonHighlighter::editing_recolours_line_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("insertion");
    QTest::addColumn<QString>("expected");

    QTest::newRow("variable becomes call")
        << QStringLiteral("foo x\ny") << 3 << QStringLiteral("(") << QStringLiteral("FFF..V\nV");
    // The inserted '#' must also recolour what stands after it: "#x = 1" turns into six comment
    // letters, while the second line keeps its V.
    QTest::newRow("line becomes comment")
        << QStringLiteral("x = 1\ny") << 0 << QStringLiteral("#") << QStringLiteral("CCCCCC\nV");
    QTest::newRow("closing quote makes string")
        << QStringLiteral("x = \"ab") << 7 << QStringLiteral("\"") << QStringLiteral("V...SSSS");
    // The insertion makes two blocks out of one, and both need new colours: "im" and "port" are
    // plain variables, so no keyword colour may be left on either.
    QTest::newRow("new line splits keyword")
        << QStringLiteral("import") << 2 << QStringLiteral("\n") << QStringLiteral("VV\nVVVV");
}

void tst_PythonHighlighter::editing_recolours_line()
{
    QFETCH(QString, text);
    QFETCH(int, position);
    QFETCH(QString, insertion);
    QFETCH(QString, expected);

    QTextDocument document;
    document.documentLayout(); // as in an editor; without a layout edits are not announced
    document.setPlainText(text);
    PythonHighlighter highlighter(&document);
    QCoreApplication::processEvents(); // the first full colouring is queued on attachment

    QTextCursor cursor(&document);
    cursor.setPosition(position);
    cursor.insertText(insertion);

    // No events are processed between the insertion and this reading, so the new colours must be
    // in the layout by the time insertText() returns.
    QStringList lines;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        lines.append(letters(block));
    QCOMPARE(lines.join(u'\n'), expected);
}

// Colours text with both implementations and requires the same final format on every character.
void tst_PythonHighlighter::compare_with_rule_table(const QString &text)
{
    // Each highlighter gets a document of its own, as both put their formats into the block
    // layouts and would overwrite each other in a shared one.
    QTextDocument fastDocument;
    QTextDocument referenceDocument;
    fastDocument.setPlainText(text);
    referenceDocument.setPlainText(text);
    PythonHighlighter fast(&fastDocument);
    RuleTableHighlighter reference(&referenceDocument);
    fast.rehighlight();
    reference.rehighlight();

    // The loop below tests only fastBlock for validity, so equal block counts are what keeps
    // referenceBlock valid beside it.
    QCOMPARE(fastDocument.blockCount(), referenceDocument.blockCount());
    int coloured = 0;
    QTextBlock fastBlock = fastDocument.begin();
    QTextBlock referenceBlock = referenceDocument.begin();
    for (; fastBlock.isValid();
         fastBlock = fastBlock.next(), referenceBlock = referenceBlock.next()) {
        const QList<QTextCharFormat> actual = char_formats(fastBlock);
        const QList<QTextCharFormat> expected = char_formats(referenceBlock);
        for (qsizetype i = 0; i < actual.size(); ++i) {
            // Whole formats are compared, not letters, so a difference in a property that
            // letter_for() ignores fails too. An equal pair counts as coloured only if it carries
            // a format.
            if (actual.at(i) == expected.at(i)) {
                coloured += actual.at(i) != QTextCharFormat();
                continue;
            }
            const QString message = QStringLiteral("line %1 \"%2\", offset %3: %4, expected %5")
                                        .arg(fastBlock.blockNumber() + 1)
                                        .arg(escaped(fastBlock.text()))
                                        .arg(i)
                                        .arg(describe(actual.at(i)), describe(expected.at(i)));
            QFAIL(qPrintable(message));
        }
    }
    // Guard against comparing two uncoloured documents.
    QVERIFY(coloured > 0);
}

void tst_PythonHighlighter::same_as_rule_table_on_random_lines_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::newRow("seed 1") << 1u;
    QTest::newRow("seed 2") << 2u;
    QTest::newRow("seed 3") << 3u;
    QTest::newRow("seed 4") << 4u;
}

void tst_PythonHighlighter::same_as_rule_table_on_random_lines()
{
    QFETCH(quint32, seed);

    QStringList tokens = expected_keywords;
    tokens << QStringLiteral("async") << QStringLiteral("await") << QStringLiteral("print")
           << QStringLiteral("iff") << QStringLiteral("Truex") << QStringLiteral("_if");
    // Ranging over a string literal also visits its closing zero, which the test below leaves out.
    // Repeated quotes, hashes and parentheses make those characters more likely to be picked.
    for (const char16_t c : u"\"\"\"'''###((()) \t\t_09az_AZ5,.=:")
        if (c)
            tokens << QString(QChar(c));
    // Characters that could upset word boundaries or line handling, a null character among them.
    // Some of them, such as '\r' and U+2029, start a new block in a QTextDocument, so one
    // generated line can become several; both documents split the same text alike.
    for (const char16_t c : {u'\u00ef', u'\u00e9', u'\u00df', u'\u03a9', u'\u0436', u'\u4e2d',
                             u'\u2028', u'\u2029', u'\u0085', u'\r', u'\v', u'\f', u'\0'})
        tokens << QString(QChar(c));
    tokens << QStringLiteral("\U0001F600");

    QRandomGenerator random(seed);
    QStringList lines;
    for (int line = 0; line < 1000; ++line) {
        QString text;
        // From 0 to 39 pieces, so empty lines turn up as well.
        const int length = int(random.bounded(40));
        for (int i = 0; i < length; ++i) {
            // Of 400 values, one gives a high surrogate, one a low surrogate, 10 (2 to 11) a
            // character from U+0080 to U+00FF, 88 (12 to 99) a space, and the remaining 300 a
            // token. Spaces thus make up about a fifth of the picks and keep words apart often
            // enough to be recognised.
            const quint32 pick = random.bounded(400);
            if (pick == 0)
                text += QChar(char16_t(0xd800 + random.bounded(0x400))); // lone high surrogate
            else if (pick == 1)
                text += QChar(char16_t(0xdc00 + random.bounded(0x400))); // lone low surrogate
            else if (pick < 12)
                text += QChar(char16_t(0x80 + random.bounded(0x80))); // U+0080..U+00FF
            else if (pick < 100)
                text += u' ';
            else
                text += tokens.at(random.bounded(int(tokens.size())));
        }
        lines.append(text);
    }
    compare_with_rule_table(lines.join(u'\n'));
}

void tst_PythonHighlighter::same_as_rule_table_on_standard_library_data()
{
    QTest::addColumn<QString>("path");

    QProcess python;
    python.start(QStringLiteral("python"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sysconfig; print(sysconfig.get_paths()['stdlib'])")});
    // A python that cannot be started also makes waitForFinished() return false. A skip in the
    // data function skips the whole test, since there would be no paths to run it with.
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        QSKIP("no python interpreter to locate the standard library");
    const QDir stdlib(QString::fromLocal8Bit(python.readAllStandardOutput()).trimmed());

    for (const char *module : {"argparse.py", "tokenize.py", "difflib.py", "shlex.py",
                               "statistics.py", "email/_header_value_parser.py"})
        QTest::newRow(module) << stdlib.filePath(QLatin1String(module));
}

void tst_PythonHighlighter::same_as_rule_table_on_standard_library()
{
    QFETCH(QString, path);
    QFile file(path);
    // Skips the one row whose module cannot be read; the other modules are still compared.
    if (!file.open(QIODevice::ReadOnly))
        QSKIP(qPrintable(QStringLiteral("cannot read ") + path));
    compare_with_rule_table(QString::fromUtf8(file.readAll()));
}

void tst_PythonHighlighter::same_as_rule_table_after_edits_of_long_lines_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("marks"); // in how many of 100 insertions a quote or '#' is typed
    QTest::newRow("words, seed 1") << 1u << 0;
    QTest::newRow("words, seed 2") << 2u << 0;
    QTest::newRow("some quotes and hashes, seed 3") << 3u << 5;
    QTest::newRow("some quotes and hashes, seed 4") << 4u << 5;
    QTest::newRow("many quotes and hashes, seed 5") << 5u << 30;
}

// Long lines are coloured again only around an edit. Two long lines are edited, 25 edits on one
// and then 25 on the other, by random insertions, deletions and replacements, and after every edit
// the edited line must be coloured as the rule table colours it afresh.
void tst_PythonHighlighter::same_as_rule_table_after_edits_of_long_lines()
{
    QFETCH(quint32, seed);
    QFETCH(int, marks);

    const QStringList words = {
        QStringLiteral("if"),     QStringLiteral("return"),     QStringLiteral("None"),
        QStringLiteral("print"),  QStringLiteral("x1"),         QStringLiteral("42"),
        QStringLiteral("_if"),    QStringLiteral("Foo"),        QStringLiteral("("),
        QStringLiteral(")"),      QStringLiteral(" "),          QStringLiteral("  "),
        QStringLiteral("a"),      QStringLiteral("7"),          QStringLiteral(", "),
        QStringLiteral("\u00ef"), QStringLiteral("\U0001F600"), QStringLiteral("\v")};
    const QStringList markTokens = {QStringLiteral("\""), QStringLiteral("'"), QStringLiteral("#"),
                                    QStringLiteral("\"s\"")};
    QRandomGenerator random(seed);
    const auto token = [&] {
        // Used for the starting text as well as for typing, so a row with many marks also begins
        // with many quotes and hashes. With marks at 0 this branch is not taken, as bounded(100)
        // gives 0 at the least.
        if (int(random.bounded(100)) < marks)
            return markTokens.at(random.bounded(int(markTokens.size())));
        return words.at(random.bounded(int(words.size())));
    };
    const auto line = [&](int length) {
        QString text;
        // Whole tokens are added until the length is reached, so the text may run a few characters
        // over.
        while (text.size() < length)
            text += token();
        return text;
    };
    // Now and then a lone surrogate, on which the regular expressions match nothing.
    const auto typed = [&] {
        // The span of 0x800 covers both halves of the surrogate range, U+D800 to U+DFFF.
        if (random.bounded(100) == 0)
            return QString(QChar(char16_t(0xd800 + random.bounded(0x800))));
        return token();
    };

    QTextDocument document;
    document.documentLayout(); // as in an editor; without a layout edits are not announced
    // A quote and a comment near the start and the end, which most edits leave in place.
    document.setPlainText(QStringLiteral("s = 'it' + ") + line(3000) + QStringLiteral(" # note\n") +
                          line(2500) + QStringLiteral(" \"end\"\nshort = 1"));
    PythonHighlighter highlighter(&document);
    QCoreApplication::processEvents(); // the first full colouring is queued on attachment

    for (int edit = 0; edit < 150; ++edit) {
        const QTextBlock block = document.findBlockByNumber(edit / 25 % 2);
        QTextCursor cursor(block);
        // Runs from 0 to the length less one, and that last value is the end of the line, so text
        // is appended now and then.
        const int position = int(random.bounded(block.length()));
        cursor.setPosition(block.position() + position);
        // 0 inserts, 1 deletes and 2 replaces: a replacement selects text like a deletion and then
        // types over the selection.
        const quint32 kind = random.bounded(3);
        if (kind != 0) { // a deletion or a replacement
            // One to five characters, but no more than remain before the separator, so the two
            // lines are not joined. At the end of the line the count is 0, and a deletion then
            // does nothing.
            const int count = qMin(int(random.bounded(1, 6)), block.length() - 1 - position);
            cursor.setPosition(block.position() + position + count, QTextCursor::KeepAnchor);
        }
        if (kind == 1)
            cursor.removeSelectedText();
        else
            cursor.insertText(typed());

        // Looked up again by number, which still names the same line because no edit adds or
        // removes a line break.
        const QTextBlock edited = document.findBlockByNumber(edit / 25 % 2);
        QTextDocument reference;
        reference.setPlainText(edited.text());
        // Had the text been split into several blocks on its way into the reference, its first
        // block would hold just a part and the letters below could not be compared.
        QCOMPARE(reference.firstBlock().text(), edited.text());
        RuleTableHighlighter table(&reference);
        table.rehighlight();
        const QString expected = letters(reference.firstBlock());
        const QString actual = letters(edited);
        if (actual != expected) {
            qsizetype at = 0;
            // Stops before the end: both strings have one letter for each character of the same
            // text, and they are known to differ somewhere.
            while (actual.at(at) == expected.at(at))
                ++at;
            QFAIL(qPrintable(
                QStringLiteral("edit %1, line %2, offset %3 in \"%4\": %5, expected %6")
                    .arg(edit)
                    .arg(edit / 25 % 2 + 1)
                    .arg(at)
                    .arg(escaped(edited.text().mid(qMax(at - 20, 0), 40)))
                    .arg(actual.mid(qMax(at - 20, 0), 40), expected.mid(qMax(at - 20, 0), 40))));
        }
    }
}

// The characters of the first block of a shown editor that are on screen: from the start of its
// first row there to the end of its last.
static std::pair<int, int> shown_stretch(const QPlainTextEdit &editor)
{
    const QTextBlock block = editor.document()->firstBlock();
    const QRect area = editor.viewport()->rect();
    QTextCursor end(block);
    end.movePosition(QTextCursor::EndOfBlock);
    // A start scrolled out above the viewport has a negative y and is moved to 0, and an end below
    // it is moved to the bottom edge, so both points lie within the viewport. Without wrapping,
    // start and end share one row, and the left and right edges give the stretch.
    const int top = qBound(0, editor.cursorRect(QTextCursor(block)).center().y(), area.bottom());
    const int bottom = qBound(0, editor.cursorRect(end).center().y(), area.bottom());
    const auto offset = [&](QPoint point) {
        // The block is the first one, so a position in the document is also an offset in the line.
        // A point that falls on the next line is brought back to the end of this one.
        return qBound(0, editor.cursorForPosition(point).position(), block.length() - 1);
    };
    return {offset(QPoint(0, top)), offset(QPoint(area.right(), bottom))};
}

void tst_PythonHighlighter::very_long_line_coloured_where_shown_data()
{
    QTest::addColumn<bool>("wrapped");
    QTest::addColumn<double>("scrolled"); // how far along the scroll bar, 0 to 1

    QTest::newRow("wrapped, start") << true << 0.0;
    QTest::newRow("wrapped, middle") << true << 0.5;
    QTest::newRow("wrapped, end") << true << 1.0;
    QTest::newRow("not wrapped, middle") << false << 0.5;
    QTest::newRow("not wrapped, end") << false << 1.0;
}

// A line of 200,000 characters in a shown editor as the IDE makes it: wherever the view is moved,
// the characters on screen end up coloured as the rule table colours them, the line carries
// formats on no more than the coloured stretch, its layout keeps its glyphs, and moving the
// colours is not taken for an edit.
void tst_PythonHighlighter::very_long_line_coloured_where_shown()
{
    QFETCH(bool, wrapped);
    QFETCH(double, scrolled);

    static const char *const pieces[] = {
        "value_1 = compute(alpha, 42) + beta * 'text'; ", "if ready and not done: total += 3; ",
        "name = \"a string\" if flag else None; ", "for index in range(10): pass; "};
    QString line;
    // The four pieces take turns until the line reaches 200,000 characters, so keywords, calls,
    // numbers and strings are found near any scroll position.
    for (int i = 0; line.size() < 200000; ++i)
        line += QLatin1String(pieces[i % 4]);
    const QString text = line + QStringLiteral("\nshort = 1");

    QPlainTextEdit editor;
    editor.setPlainText(text);
    (new PythonHighlighter(editor.document()))->rehighlight();
    new LongLineView(&editor);
    if (!wrapped)
        editor.setLineWrapMode(QPlainTextEdit::NoWrap);
    editor.resize(600, 400);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    // Set up after the text is filled in, so that the fill is not counted, and before scrolling,
    // so that a textChanged caused by moving the colours is.
    QSignalSpy edits(&editor, &QPlainTextEdit::textChanged);

    // A wrapped line runs down over many rows and is passed through vertically; an unwrapped one
    // is a single row and needs the horizontal bar.
    QScrollBar *bar = wrapped ? editor.verticalScrollBar() : editor.horizontalScrollBar();
    bar->setValue(int(bar->maximum() * scrolled));

    QTextDocument reference;
    reference.setPlainText(text);
    RuleTableHighlighter table(&reference);
    table.rehighlight();
    const QString expected = letters(reference.firstBlock());
    const QTextBlock block = editor.document()->firstBlock();
    // Empty once what is on screen is coloured right.
    const auto mismatch = [&] {
        // Measured anew at each call, because the stretch on screen can still shift while events
        // are processed. Returning the difference as text makes a timeout report what was wrong.
        const auto [from, to] = shown_stretch(editor);
        const QString actual = letters(block).mid(from, to - from);
        const QString wanted = expected.mid(from, to - from);
        if (actual == wanted)
            return QString();
        return QStringLiteral("%1 to %2: %3 instead of %4")
            .arg(from)
            .arg(to)
            .arg(actual.left(60), wanted.left(60));
    };
    QTRY_COMPARE(mismatch(), QString());
    const auto [from, to] = shown_stretch(editor);
    // With an empty stretch the comparison above would hold without any colour being checked. The
    // keyword asked for next likewise rules out a match between two uncoloured stretches.
    QVERIFY2(to - from > 50, "the editor shows a good part of the line");
    QVERIFY(letters(block).mid(from, to - from).contains(u'K'));

    const QList<QTextLayout::FormatRange> ranges = block.layout()->formats();
    QVERIFY(!ranges.isEmpty());
    // Measures from the first formatted character to the end of the last one, so formats left
    // behind at an earlier scroll position would make the span too long.
    QVERIFY(ranges.last().start + ranges.last().length - ranges.first().start <=
            PythonHighlighter::coloured_stretch);
    QVERIFY(block.layout()->cacheEnabled());
    // The limit on the long line must not cost the ordinary line below it its colours, though it
    // may be off screen.
    QCOMPARE(letters(block.next()), letters(reference.lastBlock()));
    QCOMPARE(edits.count(), 0);
}

// Whether every line of `editor` has the formats a full colouring by the rule table gives it.
static void compare_with_full_colouring(const QPlainTextEdit &editor)
{
    QTextDocument reference;
    reference.setPlainText(editor.toPlainText());
    RuleTableHighlighter table(&reference);
    table.rehighlight();
    // Both documents hold the same text and so the same number of lines, which lets the two blocks
    // advance together with only b tested.
    for (QTextBlock a = editor.document()->begin(), b = reference.begin(); b.isValid();
         a = a.next(), b = b.next()) {
        // QFAIL leaves just this helper, not the test that called it, so a caller with more to
        // check has to ask whether the test has failed.
        if (char_formats(a) != char_formats(b))
            QFAIL(qPrintable(QStringLiteral("line %1: %2 instead of %3")
                                 .arg(a.blockNumber())
                                 .arg(letters(a), letters(b))));
    }
}

void tst_PythonHighlighter::held_colouring_ends_as_a_full_one_data()
{
    QTest::addColumn<QString>("edit");
    QTest::newRow("untouched") << QString();
    QTest::newRow("lines removed above where it goes on") << QStringLiteral("remove");
    QTest::newRow("lines added above where it goes on") << QStringLiteral("add");
    QTest::newRow("the end scrolled into view") << QStringLiteral("scroll");
}

// A text filled in under hold_colouring() shows its first screen coloured at once and ends up
// with every line as a full colouring leaves it, whatever is edited or shown meanwhile; none of
// the colouring is taken for an edit.
void tst_PythonHighlighter::held_colouring_ends_as_a_full_one()
{
    QFETCH(QString, edit);
    static const char *const lines[] = {"def f(x):  # comment 'q'", "    return g(x) + 42",
                                        "s = \"if\" + 'else'", "while True: pass"};
    QString text;
    for (int i = 0; i < 30000; ++i)
        text += QLatin1String(lines[i % 4]) + QLatin1Char('\n');

    QPlainTextEdit editor;
    auto *highlighter = new PythonHighlighter(editor.document());
    new LongLineView(&editor);
    editor.resize(600, 400);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    QSignalSpy edits(&editor, &QPlainTextEdit::textChanged);
    // The hold comes before the fill and colour_held() after it. The fill itself emits
    // textChanged, so the count is cleared before colouring in the background can add to it.
    highlighter->hold_colouring();
    editor.setPlainText(text);
    highlighter->colour_held();
    edits.clear();

    QTextDocument first_lines;
    // The four sample lines take 81 characters with their newlines, so 200 characters hold nine
    // whole lines and part of a tenth.
    first_lines.setPlainText(text.left(200));
    RuleTableHighlighter first_table(&first_lines);
    first_table.rehighlight();
    QVERIFY(letters(first_lines.firstBlock()).contains(u'K'));
    // Stops one block early, since the last block of the reference is cut off in the middle of a
    // line. No events have run since colour_held(), so these lines must have been coloured within
    // that call.
    for (QTextBlock a = editor.document()->begin(), b = first_lines.begin(); b.next().isValid();
         a = a.next(), b = b.next())
        QCOMPARE(letters(a), letters(b));
    // The text ends in a newline, which leaves an empty last block, so the last real line is the
    // one before it: number 29999, "while True: pass".
    const QTextBlock last = editor.document()->lastBlock().previous();
    // All dots means no format at all. Once coloured, this line has three dots among its 16
    // letters, for the two spaces and the colon.
    QVERIFY2(letters(last).count(u'.') == last.length() - 1, "the end waits for its turn");

    QTextCursor cursor(editor.document());
    if (edit == QLatin1String("remove")) {
        QCoreApplication::processEvents(); // a slice or so
        cursor.setPosition(editor.document()->findBlockByNumber(100).position());
        cursor.setPosition(editor.document()->findBlockByNumber(5100).position(),
                           QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    } else if (edit == QLatin1String("add")) {
        QCoreApplication::processEvents();
        cursor.setPosition(editor.document()->findBlockByNumber(100).position());
        cursor.insertText(QStringLiteral("x = 1\n").repeated(2000));
    } else if (edit == QLatin1String("scroll")) {
        editor.verticalScrollBar()->setValue(editor.verticalScrollBar()->maximum());
        // The lines on screen are coloured before the colouring gets there on its own.
        QTRY_VERIFY(letters(last).contains(u'K'));
        // Lies about a thousand lines above the end, out of view, and so shows that scrolling
        // colours what is on screen and not everything up to it.
        const QTextBlock off_screen = editor.document()->findBlockByNumber(29000);
        QVERIFY2(letters(off_screen).count(u'.') == off_screen.length() - 1,
                 "lines not on screen still wait");
    }
    // The edit itself emits textChanged, so counting starts again after it; the untouched row has
    // nothing to discard and keeps counting from the fill.
    if (!edit.isEmpty())
        edits.clear();

    // A slice at a time, however slowly the build at hand colours: until there is none left.
    QTRY_VERIFY_WITH_TIMEOUT(!highlighter->colouring_held(), 120000);
    compare_with_full_colouring(editor);
    // Without this return, the test would go on after a failure inside the helper and could report
    // a second one.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(edits.count(), 0);
}

// Shows `editor` at a size of a few screens' lines, exposed, as the IDE shows a tab.
static bool shown(QPlainTextEdit &editor)
{
    editor.resize(600, 400);
    editor.show();
    return QTest::qWaitForWindowExposed(&editor);
}

// Lines appended to the document without its change signals, as a DocumentLoader appends them
// after the held fill, are coloured when they come into view, and all of them by colour_held().
void tst_PythonHighlighter::lines_appended_quietly_are_coloured()
{
    QPlainTextEdit editor;
    PythonHighlighter highlighter(editor.document());
    LongLineView view(&editor);
    QVERIFY(shown(editor));
    QSignalSpy edits(&editor, &QPlainTextEdit::textChanged);
    highlighter.hold_colouring();
    editor.setPlainText(QStringLiteral("def f(x):\n    return g(x)\n"));
    // Unlike colour_held(), which is called further down, this ends the hold without having the
    // rest coloured in the background: the lines off screen are still expected to be plain after
    // loading and scrolling.
    highlighter.end_hold();
    edits.clear();
    QStringList parts;
    // Forty parts of 50 pairs make 4000 lines. The number is put in after repeating, and arg()
    // replaces every %1 at once, so all pairs in a part carry the same number.
    for (int i = 0; i < 40; ++i)
        parts.append(
            QStringLiteral("while True: pass  # 'x'\ns = \"if\" + f(%1)\n").repeated(50).arg(i));
    // Returning no value marks the end of the text. The parts are held by reference and taken one
    // by one, so the list has to last until the loader has finished, which is awaited below.
    auto *loader = new DocumentLoader(&editor, [&parts]() -> std::optional<QString> {
        if (parts.isEmpty())
            return std::nullopt;
        return parts.takeFirst();
    });
    connect(loader, &DocumentLoader::appended, &view, &LongLineView::keep_glyphs);
    QSignalSpy finished(loader, &DocumentLoader::finished);
    QTRY_COMPARE(finished.count(), 1);

    QVERIFY(letters(editor.document()->firstBlock()).contains(u'K'));
    const QTextBlock last = editor.document()->lastBlock().previous();
    QVERIFY2(letters(last).count(u'.') == last.length() - 1, "the end waits for its turn");
    editor.verticalScrollBar()->setValue(editor.verticalScrollBar()->maximum());
    // The last line, which starts with "s =", has no keyword outside its string and would show no
    // K even when coloured, so the "while" line above it is checked.
    QTRY_VERIFY(letters(last.previous()).contains(u'K'));
    const QTextBlock off_screen = editor.document()->findBlockByNumber(2000);
    QVERIFY2(letters(off_screen).count(u'.') == off_screen.length() - 1,
             "lines not on screen still wait");

    highlighter.colour_held();
    QTRY_VERIFY_WITH_TIMEOUT(!highlighter.colouring_held(), 120000);
    compare_with_full_colouring(editor);
    // Covers the whole course since the first fill: neither the quiet appending nor the colouring
    // may have emitted textChanged.
    QCOMPARE(edits.count(), 0);
}

// Past its bound, colour_held() leaves the lines to be coloured as they come into view.
void tst_PythonHighlighter::background_colouring_stops_at_its_bound()
{
    QPlainTextEdit editor;
    PythonHighlighter highlighter(editor.document());
    LongLineView view(&editor);
    QVERIFY(shown(editor));
    highlighter.hold_colouring();
    // A hundred lines more than the bound, so that the end is both past it and well below the
    // first screen.
    editor.setPlainText(
        QStringLiteral("x = 1\n").repeated(PythonHighlighter::background_lines + 100));
    highlighter.colour_held();
    // Turns false once the background work is over, which here does not mean that every line has
    // its colours, as the next checks show.
    QTRY_VERIFY_WITH_TIMEOUT(!highlighter.colouring_held(), 300000);

    const QTextDocument *document = editor.document();
    // Lines count from 0, so this is the last one within the bound and must be coloured without
    // having been shown.
    QCOMPARE(letters(document->findBlockByNumber(PythonHighlighter::background_lines - 1)),
             QStringLiteral("V...N"));
    const QTextBlock past = document->lastBlock().previous();
    QCOMPARE(letters(past), QStringLiteral("....."));
    editor.verticalScrollBar()->setValue(editor.verticalScrollBar()->maximum());
    // Scrolling is what brings the colours here, as no background work is left that could reach
    // this line.
    QTRY_COMPARE(letters(past), QStringLiteral("V...N"));
}

// The tests show widgets and so need a full application object, which the macro for tests without
// a GUI would not create.
QTEST_MAIN(tst_PythonHighlighter)
#include "tst_pythonhighlighter.moc"
