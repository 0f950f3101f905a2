#include "analyzer/workspacefiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Two looks at a workspace compared: what changed between them.
class tst_WorkspaceFiles : public QObject
{
    Q_OBJECT

private slots:
    void changes_data();
    void changes();
};

// Each step "write NAME=CONTENT" or "remove NAME", for files below the workspace root.
static void apply(const QTemporaryDir &root, const QStringList &steps)
{
    for (const QString &step : steps) {
        const QString verb = step.section(QLatin1Char(' '), 0, 0);
        const QString rest = step.section(QLatin1Char(' '), 1);
        const QString name = rest.section(QLatin1Char('='), 0, 0);
        const QString path = root.filePath(name);
        if (verb == QLatin1String("remove")) {
            QVERIFY(QFile::remove(path));
            continue;
        }
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(rest.section(QLatin1Char('='), 1).toUtf8());
    }
}

void tst_WorkspaceFiles::changes_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("change");
    QTest::addColumn<QStringList>("changed"); // names
    QTest::addColumn<bool>("added_or_removed");
    QTest::addColumn<bool>("configuration");

    const QStringList tree = {"write a.py=x = 1",
                              "write pkg/__init__.py=", "write pkg/m.pyi=y: int",
                              "write pyrightconfig.json={}"};
    QTest::newRow("nothing") << tree << QStringList() << QStringList() << false << false;
    QTest::newRow("a module edited") << tree << QStringList{"write pkg/m.pyi=y: str"}
                                     << QStringList{"pkg/m.pyi"} << false << false;
    QTest::newRow("a module added")
        << tree << QStringList{"write pkg/n.py=z = 1"} << QStringList() << true << false;
    QTest::newRow("a module removed")
        << tree << QStringList{"remove a.py"} << QStringList() << true << false;
    QTest::newRow("the configuration edited")
        << tree << QStringList{"write pyrightconfig.json={\"strict\": []}"}
        << QStringList{"pyrightconfig.json"} << false << true;
    QTest::newRow("a configuration added")
        << tree << QStringList{"write pyproject.toml=[tool.pyright]"} << QStringList() << true
        << true;
    QTest::newRow("not a module") << tree << QStringList{"write notes.txt=hello"} << QStringList()
                                  << false << false;
}

void tst_WorkspaceFiles::changes()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, change);
    QFETCH(QStringList, changed);
    QFETCH(bool, added_or_removed);
    QFETCH(bool, configuration);

    QTemporaryDir root;
    apply(root, before);
    const WorkspaceFiles first = WorkspaceFiles::scan(root.path());
    QVERIFY(first.complete());
    QTest::qWait(20); // a later modification time, where the file system keeps milliseconds
    apply(root, change);
    const WorkspaceFiles::Changes changes = WorkspaceFiles::scan(root.path()).changes_since(first);
    QStringList changed_paths;
    for (const QString &name : changed)
        changed_paths.append(root.filePath(name));
    QCOMPARE(changes.changed, changed_paths);
    QCOMPARE(changes.added_or_removed, added_or_removed);
    QCOMPARE(changes.configuration, configuration);
}

QTEST_GUILESS_MAIN(tst_WorkspaceFiles)
#include "tst_workspacefiles.moc"
