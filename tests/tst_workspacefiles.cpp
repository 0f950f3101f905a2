/*
 * Checks, on real files in a temporary folder, when WorkspaceFiles reports a changed
 * configuration, which folder it takes as the project root, and whether its tracked files take an
 * edit. Each test function is paired with a _data function whose rows hold file steps and the
 * expected answers. The steps run on a freshly written tree, and the answers are then read from a
 * WorkspaceFiles on "work". Only the test of changes makes that object before the steps, because
 * it needs an earlier state to compare with.
 */
#include "analyzer/workspacefiles.h"
#include "tests/filesteps.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

// Two looks at the configuration of a working directory, compared, and the project root it
// decides.
//
// The fixture, in a temporary folder: the root "work" (the working directory) with its
// configuration, some modules, and folders beside it.
class tst_WorkspaceFiles : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each data row, so no row sees the files another one changed.
    void init();
    void configurationChanges_data();
    void configurationChanges();
    void projectRootIsWhereTheConfigurationIs_data();
    void projectRootIsWhereTheConfigurationIs();
    void trackedFilesFollowTheConfiguration_data();
    void trackedFilesFollowTheConfiguration();

private:
    WorkspaceFiles look() const;

    // Every path in the tests is built from this folder, which is deleted from disk along with its
    // QTemporaryDir.
    std::unique_ptr<QTemporaryDir> top;
};

void tst_WorkspaceFiles::init()
{
    top = std::make_unique<QTemporaryDir>();
    // A failure here returns from init(), and Qt Test then skips the body of the row's test.
    QVERIFY(top->isValid());
    // A step is a verb and a path below the temporary folder; for a write, the text follows the
    // first "=", so later ones belong to the content.
    apply_file_steps(
        QDir(top->path()),
        {"write work/pyrightconfig.json={\"extraPaths\": [\"../outside\", \".vendor\"]}",
         "write work/a.py=from . import b\nx = 1\n", "write work/b.py=y = 2\n",
         "write work/pkg/__init__.py=", "write work/pkg/m.pyi=z: int\n",
         "write work/unreached.py=u = 1\n", "write work/.vendor/hid.py=h = 1\n",
         "write outside/ex.py=e = 1\n", "write elsewhere/linkedpkg/mod.py=l = 1\n", "mkdir site"});
    // The link is made last because it lies in "work", which the steps above create.
    QVERIFY(QFile::link(top->filePath(QStringLiteral("elsewhere/linkedpkg")),
                        top->filePath(QStringLiteral("work/linked"))));
}

// Builds a new object on each call, so a test chooses by the moment of the call which state of the
// files is looked at.
WorkspaceFiles tst_WorkspaceFiles::look() const
{
    return WorkspaceFiles(top->filePath(QStringLiteral("work")));
}

void tst_WorkspaceFiles::configurationChanges_data()
{
    QTest::addColumn<QStringList>("change");
    // The answer expected from the first refresh. It is independent of the next column: removing
    // the file is a change, yet leaves no configuration.
    QTest::addColumn<bool>("configuration");
    QTest::addColumn<bool>("pyright"); // a configuration of Pyright's is there afterwards

    QTest::newRow("nothing") << QStringList() << false << true;
    QTest::newRow("a module edited") << QStringList{"write work/a.py=x = '1'\n"} << false << true;
    QTest::newRow("the configuration edited")
        << QStringList{"write work/pyrightconfig.json={\"extraPaths\": []}"} << true << true;
    QTest::newRow("the configuration rewritten as it was, same size and time")
        << QStringList{"same work/pyrightconfig.json={\"extraPaths\": [\"../outside\", "
                       "\".vendor\"]}"}
        << false << true;
    // One letter differs, "outsidX" for "outside", so the length stays equal. Comparing size and
    // time alone would miss this edit.
    QTest::newRow("the configuration edited, same size and time")
        << QStringList{"same work/pyrightconfig.json={\"extraPaths\": [\"../outsidX\", "
                       "\".vendor\"]}"}
        << true << true;
    // The file in "work" is untouched here, so the change can only be seen by looking above the
    // root as well.
    QTest::newRow("a configuration in a parent folder")
        << QStringList{"write pyproject.toml=[tool.pyright]\n"} << true << true;
    QTest::newRow("the configuration removed")
        << QStringList{"remove work/pyrightconfig.json"} << true << false;
    QTest::newRow("only a pyproject.toml that does not name Pyright")
        << QStringList{"remove work/pyrightconfig.json",
                       "write work/pyproject.toml=[project]\nname = \"work\"\n"}
        << true << false;
    // TOML reads escapes in a quoted key: this is Pyright's table.
    QTest::newRow("a pyproject.toml that names Pyright with an escape")
        << QStringList{"remove work/pyrightconfig.json",
                       "write work/pyproject.toml=[tool.\"\\u0070yright\"]\nextraPaths = [\"x\"]\n"}
        << true << true;
    // \U takes eight hex digits, and 00000074 is "t", so the key reads "pyright". A plain text
    // search for the name would not find it.
    QTest::newRow("with a long escape")
        << QStringList{"remove work/pyrightconfig.json",
                       "write work/pyproject.toml=[tool]\n\"pyrigh\\U00000074\".extraPaths = []\n"}
        << true << true;
}

void tst_WorkspaceFiles::configurationChanges()
{
    QFETCH(QStringList, change);
    QFETCH(bool, configuration);
    QFETCH(bool, pyright);

    // Must come before the steps: the refresh below reports differences from what this object saw
    // first.
    WorkspaceFiles files = look();
    QVERIFY(files.configures_pyright());
    apply_file_steps(QDir(top->path()), change);
    QCOMPARE(files.refresh_configuration(), configuration);
    QCOMPARE(files.configures_pyright(), pyright);
    QVERIFY(!files.refresh_configuration()); // the new look replaced the old one
    QCOMPARE(files.configures_pyright(), pyright);
}

void tst_WorkspaceFiles::projectRootIsWhereTheConfigurationIs_data()
{
    QTest::addColumn<QStringList>("change");
    // A default QString means the temporary folder itself, since absoluteFilePath() then returns
    // the directory's own path.
    QTest::addColumn<QString>("project"); // below the temporary folder

    QTest::newRow("in the root") << QStringList() << QStringLiteral("work");
    // The file's name outranks its distance: the nearer pyproject.toml loses to a
    // pyrightconfig.json one folder up.
    QTest::newRow("pyrightconfig.json above beats pyproject.toml here")
        << QStringList{"remove work/pyrightconfig.json",
                       "write work/pyproject.toml=", "write pyrightconfig.json={}"}
        << QString();
    QTest::newRow("pyproject.toml above")
        << QStringList{"remove work/pyrightconfig.json", "write pyproject.toml="} << QString();
    QTest::newRow("none") << QStringList{"remove work/pyrightconfig.json"}
                          << QStringLiteral("work");
}

void tst_WorkspaceFiles::projectRootIsWhereTheConfigurationIs()
{
    QFETCH(QStringList, change);
    QFETCH(QString, project);
    apply_file_steps(QDir(top->path()), change);
    QCOMPARE(look().project_root(), QDir(top->path()).absoluteFilePath(project));
}

void tst_WorkspaceFiles::trackedFilesFollowTheConfiguration_data()
{
    QTest::addColumn<QStringList>("change");
    QTest::addColumn<QString>("path"); // below the temporary folder, edited
    QTest::addColumn<bool>("takes");

    QTest::newRow("no include of the configuration's own")
        << QStringList() << QStringLiteral("work/a.py") << true;
    QTest::newRow("an include of the configuration's own")
        << QStringList{"write work/pyrightconfig.json={\"include\": [\"pkg\"]}"}
        << QStringLiteral("work/a.py") << false;
    // The entry is "work/pkg", not "pkg", because it is relative to the folder of the
    // configuration that holds it.
    QTest::newRow("the include of the configuration above")
        << QStringList{"remove work/pyrightconfig.json",
                       "write pyrightconfig.json={\"include\": [\"work/pkg\"]}"}
        << QStringLiteral("work/a.py") << false;
    QTest::newRow("a pyproject.toml's table")
        << QStringList{"remove work/pyrightconfig.json",
                       "write work/pyproject.toml=[tool.pyright]\ninclude = [\"pkg\"]\n"}
        << QStringLiteral("work/a.py") << false;
    // Pyright then reads the one above, which is not known here.
    QTest::newRow("a pyproject.toml without Pyright's table below another")
        << QStringList{"remove work/pyrightconfig.json", "write work/pyproject.toml=[project]\n",
                       "write pyproject.toml=[tool.pyright]\n"}
        << QStringLiteral("work/a.py") << false;
    // With no table of Pyright's in either folder, no include narrows the files, so a.py is taken
    // as in the first row.
    QTest::newRow("a pyproject.toml without Pyright's table, alone")
        << QStringList{"remove work/pyrightconfig.json", "write work/pyproject.toml=[project]\n"}
        << QStringLiteral("work/a.py") << true;
}

// What the language server follows is what the configuration it reads sets.
void tst_WorkspaceFiles::trackedFilesFollowTheConfiguration()
{
    QFETCH(QStringList, change);
    QFETCH(QString, path);
    QFETCH(bool, takes);
    apply_file_steps(QDir(top->path()), change);
    // The object from look() is a temporary that lives until the whole comparison expression ends,
    // so what tracked_files() returns is used within its lifetime.
    QCOMPARE(look().tracked_files().takes(top->filePath(path), TrackedFiles::Change::Content),
             takes);
}

QTEST_GUILESS_MAIN(tst_WorkspaceFiles)
#include "tst_workspacefiles.moc"
