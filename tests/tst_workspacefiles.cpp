#include "analyzer/workspacefiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Two looks at what an analysed file can reach, compared: what changed between them.
//
// The fixture, in a temporary folder: the root "work" (the working directory) with its
// configuration, whose extraPaths name "../outside" and the hidden ".vendor"; a package "linked"
// that is a symbolic link to a folder outside; "site", which stands for the interpreter's
// site-packages; and the analysed file, which imports a module of each kind.
class tst_WorkspaceFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void changes_data();
    void changes();
    void manyEntriesAreCheap();
    void projectRootIsWhereTheConfigurationIs_data();
    void projectRootIsWhereTheConfigurationIs();

private:
    void apply(const QStringList &steps) const;
    WorkspaceFiles look() const;

    std::unique_ptr<QTemporaryDir> top;
};

static const QByteArray analysed_text = "import a\nimport ex, hid\nfrom linked import mod\n"
                                        "import installed\nfrom pkg import (\n    m,\n)\n";

void tst_WorkspaceFiles::init()
{
    top = std::make_unique<QTemporaryDir>();
    QVERIFY(top->isValid());
    apply({"write work/pyrightconfig.json={\"extraPaths\": [\"../outside\", \".vendor\"]}",
           "write work/a.py=from . import b\nx = 1\n", "write work/b.py=y = 2\n",
           "write work/pkg/__init__.py=", "write work/pkg/m.pyi=z: int\n",
           "write work/unreached.py=u = 1\n", "write work/.vendor/hid.py=h = 1\n",
           "write outside/ex.py=e = 1\n", "write elsewhere/linkedpkg/mod.py=l = 1\n",
           "mkdir site"});
    QVERIFY(QFile::link(top->filePath(QStringLiteral("elsewhere/linkedpkg")),
                        top->filePath(QStringLiteral("work/linked"))));
}

// Each step "write NAME=CONTENT", "same NAME=CONTENT" (new content of the same size, with the
// modification time put back, as `cp -p` does), "mkdir NAME" or "remove NAME".
void tst_WorkspaceFiles::apply(const QStringList &steps) const
{
    for (const QString &step : steps) {
        const QString verb = step.section(QLatin1Char(' '), 0, 0);
        const QString rest = step.section(QLatin1Char(' '), 1);
        const QString path = top->filePath(rest.section(QLatin1Char('='), 0, 0));
        if (verb == QLatin1String("remove")) {
            QVERIFY(QFile::remove(path));
            continue;
        }
        if (verb == QLatin1String("mkdir")) {
            QVERIFY(QDir().mkpath(path));
            continue;
        }
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        const QDateTime modified = QFileInfo(path).lastModified();
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(rest.section(QLatin1Char('='), 1).toUtf8());
        if (verb == QLatin1String("same"))
            QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
    }
}

WorkspaceFiles tst_WorkspaceFiles::look() const
{
    WorkspaceFiles files(top->filePath(QStringLiteral("work")),
                         {top->filePath(QStringLiteral("site"))});
    files.follow(top->filePath(QStringLiteral("work/temp_analysis.py")), analysed_text);
    return files;
}

void tst_WorkspaceFiles::changes_data()
{
    QTest::addColumn<QStringList>("change");
    QTest::addColumn<QStringList>("changed");   // below the plain root
    QTest::addColumn<QStringList>("elsewhere"); // elsewhere
    QTest::addColumn<bool>("added_or_removed");
    QTest::addColumn<bool>("configuration");

    const QStringList none;
    QTest::newRow("nothing") << none << none << none << false << false;
    QTest::newRow("a module edited") << QStringList{"write work/a.py=x = '1'\n"}
                                     << QStringList{"work/a.py"} << none << false << false;
    QTest::newRow("same size and time") << QStringList{"same work/b.py=y = 3\n"}
                                        << QStringList{"work/b.py"} << none << false << false;
    QTest::newRow("a stub in a package, imported in parentheses")
        << QStringList{"write work/pkg/m.pyi=z: str\n"} << QStringList{"work/pkg/m.pyi"} << none
        << false << false;
    QTest::newRow("a module no one imports")
        << QStringList{"write work/unreached.py=u = 2\n"} << none << none << false << false;
    QTest::newRow("a file that is no module")
        << QStringList{"write work/notes.txt=hello"} << none << none << false << false;
    QTest::newRow("extraPaths outside the root")
        << QStringList{"write outside/ex.py=e = '1'\n"} << none << QStringList{"outside/ex.py"}
        << false << false;
    QTest::newRow("a hidden folder") << QStringList{"write work/.vendor/hid.py=h = '1'\n"} << none
                                     << QStringList{"work/.vendor/hid.py"} << false << false;
    QTest::newRow("a package that is a symbolic link")
        << QStringList{"write elsewhere/linkedpkg/mod.py=l = '1'\n"} << none
        << QStringList{"work/linked/mod.py"} << false << false;
    QTest::newRow("a module added")
        << QStringList{"write work/c.py="} << none << none << true << false;
    QTest::newRow("a module removed")
        << QStringList{"remove work/b.py"} << none << none << true << false;
    QTest::newRow("an empty folder: a namespace package")
        << QStringList{"mkdir work/ns"} << none << none << true << false;
    QTest::newRow("a compiled module")
        << QStringList{"write work/fast.cpython-311-x86_64-linux-gnu.so=\x7f"
                       "ELF"}
        << none << none << true << false;
    QTest::newRow("a package installed into site-packages")
        << QStringList{"write site/installed/__init__.py=", "mkdir site/installed-1.0.dist-info"}
        << none << none << true << false;
    QTest::newRow("the configuration edited")
        << QStringList{"write work/pyrightconfig.json={\"extraPaths\": []}"} << none << none
        << false << true;
    QTest::newRow("a configuration in a parent folder")
        << QStringList{"write pyproject.toml=[tool.pyright]\n"} << none << none << false << true;
}

void tst_WorkspaceFiles::changes()
{
    QFETCH(QStringList, change);
    QFETCH(QStringList, changed);
    QFETCH(QStringList, elsewhere);
    QFETCH(bool, added_or_removed);
    QFETCH(bool, configuration);

    WorkspaceFiles files = look();
    QVERIFY(files.complete());
    QTest::qWait(20); // a later modification time, where the file system keeps milliseconds
    apply(change);
    const WorkspaceFiles::Changes changes = files.refresh();
    const auto paths = [this](const QStringList &names) {
        QStringList paths;
        for (const QString &name : names)
            paths.append(top->filePath(name));
        return paths;
    };
    QCOMPARE(changes.changed, paths(changed));
    QCOMPARE(changes.elsewhere, paths(elsewhere));
    QCOMPARE(changes.added_or_removed, added_or_removed);
    QCOMPARE(changes.configuration, configuration);
    QCOMPARE(changes.needs_new_server(), added_or_removed || configuration || !elsewhere.isEmpty());
    const WorkspaceFiles::Changes again = files.refresh(); // the new look replaced the old one
    QVERIFY(again.changed.isEmpty() && !again.needs_new_server());
}

// A root of more entries than the limit (a home folder) is followed like any other.
void tst_WorkspaceFiles::manyEntriesAreCheap()
{
    QDir work(top->filePath(QStringLiteral("work")));
    for (int i = 0; i < WorkspaceFiles::limit + 500; ++i) {
        QFile file(work.filePath(QStringLiteral("note%1.txt").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    WorkspaceFiles files = look();
    QVERIFY(files.complete());
    apply({"write work/a.py=x = 'changed'\n"});
    QCOMPARE(files.refresh().changed, QStringList{work.filePath(QStringLiteral("a.py"))});
}

void tst_WorkspaceFiles::projectRootIsWhereTheConfigurationIs_data()
{
    QTest::addColumn<QStringList>("change");
    QTest::addColumn<QString>("project"); // below the temporary folder

    QTest::newRow("in the root") << QStringList() << QStringLiteral("work");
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
    apply(change);
    QCOMPARE(look().project_root(), QDir(top->path()).absoluteFilePath(project));
}

QTEST_GUILESS_MAIN(tst_WorkspaceFiles)
#include "tst_workspacefiles.moc"
