/*
 * Checks ClimbingImports through its ways in: climbs() judges one text for a module a given number
 * of folders below a root, may_climb() answers for a whole root, and note_text() hands an object a
 * text together with its path. init() lays out a fresh folder before each test function and data
 * row. None of its modules climbs, so a true answer from may_climb() comes from what the test
 * itself adds.
 */
#include "analyzer/climbingimports.h"
#include "tests/filesteps.h"

#include <QTemporaryDir>
#include <QTest>

// Whether a relative import may reach above a project root, from a text or from the root's
// modules.
//
// The fixture, in a temporary folder: the root "work" with a module that imports from its own
// folder and one in a package that imports from the root.
class tst_ClimbingImports : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void climbs_data();
    void climbs();
    void modulesOfTheRoot_data();
    void modulesOfTheRoot();
    void tooManyModulesMayClimb();
    void textsHandedOver();

private:
    QString root() const { return top->filePath(QStringLiteral("work")); }

    std::unique_ptr<QTemporaryDir> top;
};

void tst_ClimbingImports::init()
{
    top = std::make_unique<QTemporaryDir>();
    QVERIFY(top->isValid());
    apply_file_steps(QDir(top->path()), {"write work/a.py=from . import b\n",
                                         "write work/pkg/m.py=from .. import a\n"});
}

// Dots count against depth: one dot is the module's own folder and each further dot one folder up,
// so a text climbs once it has more than depth + 1 of them. At depth 1, two dots end at the root
// and three pass it.
void tst_ClimbingImports::climbs_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("depth"); // folders below the root
    QTest::addColumn<bool>("climbs");

    QTest::newRow("from its own folder") << "from . import x\n" << 0 << false;
    QTest::newRow("from the folder above the root") << "from .. import x\n" << 0 << true;
    QTest::newRow("from the root, one folder down") << "from ..pkg import x\n" << 1 << false;
    QTest::newRow("from above the root, one folder down") << "from ...pkg import x\n" << 1 << true;
    QTest::newRow("dots apart") << "from . . import x\n" << 0 << true;
    QTest::newRow("no blank after from") << "from..import x\n" << 0 << true;
    QTest::newRow("no blank, a module named") << "from..abovemod import value\n" << 0 << true;
    QTest::newRow("no blank, an ellipsis one folder down") << "from...import x\n" << 1 << true;
    QTest::newRow("no blank, its own folder") << "from.import x\n" << 0 << false;
    QTest::newRow("a line continued") << "from \\\n.. import x\n" << 0 << true;
    QTest::newRow("after another statement") << "x = 1; from .. import y\n" << 0 << true;
    // True is expected although Python ignores the line: the check errs towards climbing.
    QTest::newRow("in a comment, counted all the same") << "# from .. import x\n" << 0 << true;
    QTest::newRow("absolute imports") << "import os\nfrom os import path\n" << 0 << false;
    QTest::newRow("an ellipsis") << "def f(): ...\nx = fromage(...)\n" << 0 << false;
}

void tst_ClimbingImports::climbs()
{
    QFETCH(QString, text);
    QFETCH(int, depth);
    QFETCH(bool, climbs);
    QCOMPARE(ClimbingImports::climbs(text, depth), climbs);
}

void tst_ClimbingImports::modulesOfTheRoot_data()
{
    QTest::addColumn<QStringList>("change");
    QTest::addColumn<bool>("climbs");

    QTest::newRow("nothing") << QStringList() << false;
    QTest::newRow("a module edited to climb")
        << QStringList{"write work/pkg/m.py=from ... import a\n"} << true;
    // Old and new text are both 17 characters long, so size and modification time cannot give the
    // change away.
    QTest::newRow("the same size, the time put back")
        << QStringList{"same work/pkg/m.py=from ...import a\n"} << true;
    QTest::newRow("a stub in a hidden folder")
        << QStringList{"write work/.hidden/h.pyi=from ... import a\n"} << true;
    QTest::newRow("a file that is no module")
        << QStringList{"write work/notes.txt=from .. import a\n"} << false;
    QTest::newRow("a module outside the root")
        << QStringList{"write other/o.py=from .. import a\n"} << false;
}

// A look, then a change, then a look again: the second look sees the change.
void tst_ClimbingImports::modulesOfTheRoot()
{
    QFETCH(QStringList, change);
    QFETCH(bool, climbs);

    // One object takes both looks, so an answer kept from the first and not renewed would fail the
    // second.
    ClimbingImports imports(root());
    QVERIFY(!imports.may_climb());
    apply_file_steps(QDir(top->path()), change);
    QCOMPARE(imports.may_climb(), climbs);
}

// The new modules are empty and, with the fixture's two, come to max_modules + 2, so the answer
// true rests on their number alone.
void tst_ClimbingImports::tooManyModulesMayClimb()
{
    QStringList modules;
    for (int i = 0; i < ClimbingImports::max_modules; ++i)
        modules.append(QStringLiteral("write work/many/m%1.py=").arg(i));
    apply_file_steps(QDir(top->path()), modules);
    QVERIFY(ClimbingImports(root()).may_climb());
}

void tst_ClimbingImports::textsHandedOver()
{
    ClimbingImports in_the_root(root());
    // editor.py is not on disk: its depth comes from the path, and two dots from pkg end at the
    // root.
    in_the_root.note_text(root() + QStringLiteral("/pkg/editor.py"), "from .. import a\n");
    QVERIFY(!in_the_root.may_climb());
    in_the_root.note_text(root() + QStringLiteral("/temp_analysis.py"), "from .. import x\n");
    QVERIFY(in_the_root.may_climb());
    in_the_root.note_text(root() + QStringLiteral("/temp_analysis.py"), "x = 1\n");
    QVERIFY(in_the_root.may_climb()); // the language server has had it

    ClimbingImports elsewhere(root());
    // One dot would not climb inside the root; the path outside it is what turns the answer.
    elsewhere.note_text(top->filePath(QStringLiteral("other/o.py")), "from . import x\n");
    QVERIFY(elsewhere.may_climb());
}

QTEST_GUILESS_MAIN(tst_ClimbingImports)
#include "tst_climbingimports.moc"
