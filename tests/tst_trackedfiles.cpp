/*
 * Asks TrackedFiles, row by row, whether it takes one change of one path, and compares the answer
 * with the expected one. Each row gives a configuration's name and text, a path below the root and
 * the kind of change. The text is handed over in memory and never written to the project folder.
 * The rows show that include limits both edits and additions, while exclude limits only additions
 * and removals.
 */
#include "analyzer/trackedfiles.h"
#include "tests/filesteps.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

// Which changes of a project's modules Pyright's language server takes in when told of them, by
// the include and exclude of the project's configuration, read as Pyright reads it.
//
// The fixture: the project root "work" in a temporary folder; a configuration's text is given as
// pyrightconfig.json or as pyproject.toml, by its file name.
class tst_TrackedFiles : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every row, so each one starts with a fresh folder.
    void init();
    void takes_data();
    void takes();

private:
    // Owns the folder of the current row; replacing the pointer deletes the previous folder from
    // disk.
    std::unique_ptr<QTemporaryDir> top;
};

void tst_TrackedFiles::init()
{
    top = std::make_unique<QTemporaryDir>();
    QVERIFY(top->isValid());
    // pyvenv.cfg is what marks a folder as a Python virtual environment, which the venv rows rely
    // on. Nothing else is created, so the other rows name modules that do not exist on disk.
    apply_file_steps(QDir(top->path()), {"mkdir work", "write work/venv/pyvenv.cfg=home = /usr\n"});
}

void tst_TrackedFiles::takes_data()
{
    QTest::addColumn<QString>("file"); // the configuration's name, "" for none
    QTest::addColumn<QByteArray>("configuration");
    QTest::addColumn<QString>("path");  // below the root
    QTest::addColumn<bool>("presence"); // created or removed, else edited
    QTest::addColumn<bool>("takes");

    const QString json = QStringLiteral("pyrightconfig.json");
    const QString toml = QStringLiteral("pyproject.toml");
    const QByteArray src = "{\"include\": [\"src\"]}";
    const QByteArray vendor = "{\"exclude\": [\"vendor\"]}";
    // An empty file name makes the test build TrackedFiles from the root alone, without a
    // configuration.
    QTest::newRow("no configuration, an edit")
        << QString() << QByteArray() << "a.py" << false << true;
    QTest::newRow("no configuration, a module added")
        << QString() << QByteArray() << "pkg/m.py" << true << true;
    QTest::newRow("no configuration, added in a virtual environment")
        << QString() << QByteArray() << "venv/lib/m.py" << true << false;
    QTest::newRow("no configuration, a hidden module added")
        << QString() << QByteArray() << ".cache/m.py" << true << false;
    QTest::newRow("included, an edit inside") << json << src << "src/y.py" << false << true;
    QTest::newRow("included, an edit outside") << json << src << "lib/y.py" << false << false;
    QTest::newRow("included, added inside") << json << src << "src/z.py" << true << true;
    QTest::newRow("included, added outside") << json << src << "lib/z.py" << true << false;
    // Comparing plain text prefixes would let "srcs/z.py" pass for "src"; a match has to end at a
    // whole name.
    QTest::newRow("included, a name that only starts like the folder")
        << json << src << "srcs/z.py" << false << false;
    QTest::newRow("excluded, added there") << json << vendor << "vendor/y.py" << true << false;
    // The same path is refused when added and taken when edited, since an included module may
    // import an excluded one.
    QTest::newRow("excluded, an edit there (of an import)")
        << json << vendor << "vendor/y.py" << false << true;
    QTest::newRow("excluded, added elsewhere") << json << vendor << "z.py" << true << true;
    // This path is refused without a configuration. Here it is taken, because the configuration's
    // own exclude list stands in place of the default one.
    QTest::newRow("an exclusion of its own replaces Pyright's")
        << json << vendor << "venv/lib/m.py" << true << true;
    QTest::newRow("a wildcard name, added where it matches")
        << json << QByteArray("{\"include\": [\"src/*/pkg\"]}") << "src/a/pkg/m.py" << true << true;
    QTest::newRow("a wildcard name, added where it does not")
        << json << QByteArray("{\"include\": [\"src/*/pkg\"]}") << "src/a/other/m.py" << true
        << false;
    // The same file was refused as an addition in the row above. As an edit it is taken, since it
    // lies below src, the folder ahead of the wildcard.
    QTest::newRow("a wildcard name, an edit below its folder")
        << json << QByteArray("{\"include\": [\"src/*/pkg\"]}") << "src/a/other/m.py" << false
        << true;
    // "**" spans any number of folders, here a/b, and the module below the matched folder is
    // excluded with it.
    QTest::newRow("any folders, excluded at depth")
        << json << QByteArray("{\"exclude\": [\"**/generated\"]}") << "a/b/generated/m.py" << true
        << false;
    QTest::newRow("any folders, a name beside it")
        << json << QByteArray("{\"exclude\": [\"**/generated\"]}") << "a/b/generatedx.py" << true
        << true;
    QTest::newRow("one character")
        << json << QByteArray("{\"exclude\": [\"v?\"]}") << "v1/m.py" << true << false;
    // If the pattern became a regular expression with its dot unescaped, "a.b" would match "axb".
    QTest::newRow("a dot in a name is no wildcard")
        << json << QByteArray("{\"include\": [\"a.b\"]}") << "axb/m.py" << false << false;
    // This row and the next need each other. An unreadable text gives false for any path tried
    // here, and an ignored include gives true, so only false outside together with true inside
    // shows that the list was read.
    QTest::newRow("comments and trailing commas")
        << json
        << QByteArray("{\n  // where the code is\n  \"include\": [\"src\", /* and */],\n}\n")
        << "lib/y.py" << false << false;
    QTest::newRow("comments and trailing commas, inside")
        << json
        << QByteArray("{\n  // where the code is\n  \"include\": [\"src\", /* and */],\n}\n")
        << "src/y.py" << false << true;
    // Cutting the text at "//" would leave the string unclosed and the JSON unreadable, giving
    // false. The doubled slash also has to match the single one in the path.
    QTest::newRow("a string that holds a comment's mark")
        << json << QByteArray("{\"include\": [\"src//x\"]}") << "src/x/y.py" << false << true;
    // With its only entry left out, the include list counts as empty and the whole root is kept.
    QTest::newRow("an entry that is no relative path is left out")
        << json << QByteArray("{\"include\": [\"/elsewhere\"]}") << "a.py" << false << true;
    QTest::newRow("an include that is no list keeps the root")
        << json << QByteArray("{\"include\": \"src\"}") << "lib/y.py" << false << true;
    QTest::newRow("an empty include keeps the root")
        << json << QByteArray("{\"include\": []}") << "lib/y.py" << false << true;
    // The include and exclude may stand in the other file, so even an edit that a project without
    // configuration would take is refused.
    QTest::newRow("settings taken from another file")
        << json << QByteArray("{\"extends\": \"../base.json\"}") << "a.py" << false << false;
    QTest::newRow("JSON that cannot be read")
        << json << QByteArray("{\"include\": [") << "a.py" << false << false;
    // False shows that the table was found: a TOML text without it keeps the whole root, as a
    // later row expects.
    QTest::newRow("TOML, a table") << toml << QByteArray("[tool.pyright]\ninclude = [\"src\"]\n")
                                   << "lib/y.py" << false << false;
    QTest::newRow("TOML, a table, inside")
        << toml << QByteArray("[tool.pyright]\ninclude = [\"src\"]\n") << "src/y.py" << false
        << true;
    QTest::newRow("TOML, dotted keys")
        << toml << QByteArray("tool.pyright.include = ['src']\n") << "lib/y.py" << false << false;
    QTest::newRow("TOML, an inline table")
        << toml << QByteArray("tool = { pyright = { include = [\"src\"] } }\n") << "lib/y.py"
        << false << false;
    QTest::newRow("TOML, an escaped key and a list over lines")
        << toml
        << QByteArray(
               "[project]\nname = \"x\"\n[tool.\"\\u0070yright\"]\ninclude = [\n  \"src\",  # "
               "code\n]\n")
        << "lib/y.py" << false << false;
    QTest::newRow("TOML without Pyright's table")
        << toml << QByteArray("[project]\nname = \"x\"\n") << "lib/y.py" << false << true;
    // The path lies inside the include, so false shows that a broken text is refused whole,
    // neither read in part nor treated as no configuration.
    QTest::newRow("TOML that cannot be read")
        << toml << QByteArray("[tool.pyright\ninclude = [\"src\"]\n") << "src/y.py" << false
        << false;
}

void tst_TrackedFiles::takes()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, configuration);
    QFETCH(QString, path);
    QFETCH(bool, presence);
    QFETCH(bool, takes);
    const QString root = top->filePath(QStringLiteral("work"));
    // The file name at the end of the path is all that tells JSON from TOML here; no argument
    // names the format.
    const TrackedFiles tracked =
        file.isEmpty()
            ? TrackedFiles(root)
            : TrackedFiles::of_configuration(root, root + QLatin1Char('/') + file, configuration);
    const TrackedFiles::Change change =
        presence ? TrackedFiles::Change::Presence : TrackedFiles::Change::Content;
    // The path is handed over in full, with the root in front, though the rows give it relative to
    // the root.
    QCOMPARE(tracked.takes(root + QLatin1Char('/') + path, change), takes);
}

// The include below brings in moc's output, needed here because the Q_OBJECT class is declared in
// a source file and not in a header.
QTEST_GUILESS_MAIN(tst_TrackedFiles)
#include "tst_trackedfiles.moc"
