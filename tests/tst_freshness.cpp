#include "analyzer/freshness.h"
#include "tests/filesteps.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// From what differs in what a language server read to one decision: its answers hold, modules to
// announce to it, or a new language server (and why).
//
// The fixture, in a temporary folder: the root "work" (the project root) with modules in plain,
// hidden and left-out folders, a file that is no module, and a module outside it.
class tst_Freshness : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void decision_data();
    void decision();
    void interpreterChangeNeedsANewServer_data();
    void interpreterChangeNeedsANewServer();
    void unreadableRecordNeedsANewServer();
    void namesNoImportLooksFor_data();
    void namesNoImportLooksFor();
    void announcedOnlyWhereTheServerLooks_data();
    void announcedOnlyWhereTheServerLooks();

private:
    QStringList below(const QStringList &names) const;

    std::unique_ptr<QTemporaryDir> top;
};

void tst_Freshness::init()
{
    top = std::make_unique<QTemporaryDir>();
    QVERIFY(top->isValid());
    apply_file_steps(QDir(top->path()),
                     {"write work/a.py=x = 1\n", "write work/pkg/m.pyi=z: int\n",
                      "write work/data.txt=d", "write work/.hidden/h.py=h = 1\n",
                      "write work/node_modules/n.py=n = 1\n",
                      "write work/site-packages/s.py=s = 1\n",
                      "write work/__pycache__/c.py=c = 1\n", "write outside/o.py=o = 1\n"});
#ifdef Q_OS_UNIX
    QVERIFY(QFile::link(top->filePath(QStringLiteral("outside")),
                        top->filePath(QStringLiteral("work/linked"))));
#endif
}

// Paths below the fixture's folder (its path taken through any symbolic link), by their names
// there; "" is the folder itself, and a name that starts with "/" is a path as it stands.
QStringList tst_Freshness::below(const QStringList &names) const
{
    const QString folder = QDir(top->path()).canonicalPath() + QLatin1Char('/');
    QStringList paths;
    for (const QString &name : names)
        paths.append(QDir::cleanPath(name.startsWith(QLatin1Char('/')) ? name : folder + name));
    return paths;
}

void tst_Freshness::decision_data()
{
    QTest::addColumn<bool>("configuration_changed");
    QTest::addColumn<bool>("record_known");
    // Paths below the fixture's folder, as ReadRecord::Changes holds them.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<QStringList>("others");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("modules"); // "TYPE PATH" as announced, in order
    QTest::addColumn<QString>("reason");      // "@" for the fixture's folder and a slash

    using D = Freshness::Decision;
    const QStringList none;
    QTest::newRow("nothing") << false << true << none << none << none << none << int(D::Unchanged)
                             << none << QString();
    QTest::newRow("the configuration changed")
        << true << true << none << none << none << none << int(D::NewServer) << none
        << "the configuration changed";
    QTest::newRow("a record that cannot be read")
        << true << false << none << none << none << none << int(D::NewServer) << none
        << "what it read is not known";
#ifdef Q_OS_WIN
    QTest::newRow("a module edited")
        << false << true << QStringList{"work/a.py"} << none << none << none << int(D::NewServer)
        << none << "@work/a.py changed, appeared or went";
    QTest::newRow("a stub added") << false << true << none << QStringList{"work/pkg/new.pyi"}
                                  << none << QStringList{"work/pkg/new.pyi"} << int(D::NewServer)
                                  << none << "@work/pkg/new.pyi changed, appeared or went";
#else
    QTest::newRow("a module edited")
        << false << true << QStringList{"work/a.py"} << none << none << none << int(D::Announce)
        << QStringList{"2 work/a.py"} << QString();
    // A path probed before and found absent is among the others too.
    QTest::newRow("a stub added") << false << true << none << QStringList{"work/pkg/m.pyi"} << none
                                  << QStringList{"work/pkg/m.pyi"} << int(D::Announce)
                                  << QStringList{"1 work/pkg/m.pyi"} << QString();
    QTest::newRow("a module removed")
        << false << true << none << none << QStringList{"work/pkg/gone.py"} << none
        << int(D::Announce) << QStringList{"3 work/pkg/gone.py"} << QString();
    QTest::newRow("modules edited, added and removed")
        << false << true << QStringList{"work/a.py"} << QStringList{"work/pkg/m.pyi"}
        << QStringList{"work/gone.py"} << none << int(D::Announce)
        << QStringList{"2 work/a.py", "1 work/pkg/m.pyi", "3 work/gone.py"} << QString();
    QTest::newRow("a file that is no module")
        << false << true << QStringList{"work/data.txt"} << none << none << none
        << int(D::NewServer) << none << "@work/data.txt changed";
    QTest::newRow("a module outside the root")
        << false << true << QStringList{"outside/o.py"} << none << none << none << int(D::NewServer)
        << none << "@outside/o.py changed";
    for (const char *folder : {".hidden/h.py", "node_modules/n.py", "site-packages/s.py",
                               "__pycache__/c.py", "linked/o.py"}) {
        const QString path = QStringLiteral("work/") + QLatin1String(folder);
        QTest::addRow("a module in %s", folder)
            << false << true << QStringList{path} << none << none << none << int(D::NewServer)
            << none << QStringLiteral("@%1 changed").arg(path);
    }
    QTest::newRow("the first reason found")
        << false << true << QStringList{"work/a.py", "work/data.txt", "outside/o.py"} << none
        << none << none << int(D::NewServer) << none << "@work/data.txt changed";
#endif
    QTest::newRow("something else appeared")
        << false << true << none << none << none << QStringList{"work/pkg/sub"} << int(D::NewServer)
        << none << "@work/pkg/sub appeared, went or changed";
    QTest::newRow("what the configuration says first")
        << true << true << QStringList{"work/data.txt"} << none << none
        << QStringList{"work/pkg/sub"} << int(D::NewServer) << none << "the configuration changed";
}

void tst_Freshness::decision()
{
    QFETCH(bool, configuration_changed);
    QFETCH(bool, record_known);
    QFETCH(QStringList, files);
    QFETCH(QStringList, added);
    QFETCH(QStringList, removed);
    QFETCH(QStringList, others);
    QFETCH(int, kind);
    QFETCH(QStringList, modules);
    QFETCH(QString, reason);

    const QString folder = QDir(top->path()).canonicalPath() + QLatin1Char('/');
    ReadRecord::Changes changes;
    changes.files = below(files);
    changes.added = below(added);
    changes.removed = below(removed);
    changes.others = below(others);
    const Freshness::Decision decision =
        Freshness::decide(configuration_changed, record_known, changes,
                          TrackedFiles(folder + QStringLiteral("work")));

    QCOMPARE(int(decision.kind), kind);
    QStringList announced;
    for (const Freshness::ModuleChange &change : decision.modules) {
        QVERIFY(change.path.startsWith(folder));
        announced
            << QStringLiteral("%1 %2").arg(int(change.type)).arg(change.path.mid(folder.size()));
    }
    QCOMPARE(announced, modules);
    QCOMPARE(decision.reason, QString(reason).replace(QLatin1Char('@'), folder));
}

// Anything the interpreter's answers depend on that changed needs a new language server, which
// asks the interpreter again, even where it is a module of the root that could be announced.
void tst_Freshness::interpreterChangeNeedsANewServer_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("files");

    QTest::newRow("a user site-packages created")
        << QStringList{"home/.local/site"} << QStringList();
    QTest::newRow("a version file above the root")
        << QStringList{".python-version"} << QStringList();
    QTest::newRow("a start-up module in the root, read as a module too")
        << QStringList{"work/sitecustomize.py"} << QStringList{"work/sitecustomize.py"};
}

void tst_Freshness::interpreterChangeNeedsANewServer()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, files);
    const QString folder = QDir(top->path()).canonicalPath() + QLatin1Char('/');
    ReadRecord::Changes changes;
    changes.environment = below(environment);
    changes.files = below(files);
    const Freshness::Decision decision =
        Freshness::decide(false, true, changes, TrackedFiles(folder + QStringLiteral("work")));
    QCOMPARE(int(decision.kind), int(Freshness::Decision::NewServer));
    QCOMPARE(decision.reason, QStringLiteral("what the interpreter's answers depend on changed: %1")
                                  .arg(changes.environment.first()));
}

// A language server whose notes cannot be read (here: none were written) needs a new one, with
// the configuration as it was.
void tst_Freshness::unreadableRecordNeedsANewServer()
{
    const QString root = top->filePath(QStringLiteral("work"));
    Freshness freshness(WorkspaceFiles(root),
                        ReadRecord(top->filePath(QStringLiteral("no-such-reads.log"))));
    const Freshness::Decision decision = freshness.look_again({});
    QCOMPARE(int(decision.kind), int(Freshness::Decision::NewServer));
    QCOMPARE(decision.reason, QStringLiteral("what it read is not known"));
    QCOMPARE(freshness.configuration().project_root(), root);
}

void tst_Freshness::namesNoImportLooksFor_data()
{
    // Below the fixture's folder, which holds the root "work"; "" is that folder itself, and a
    // path that starts with "/" is taken as it stands.
    QTest::addColumn<QStringList>("search_paths"); // with the root; "none" when not known
    QTest::addColumn<bool>("climbing");            // a relative import may reach above the root
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<QStringList>("probed"); // paths looked at, not only listed
    QTest::addColumn<QString>("reason");     // the path it names: "" for none, "@" as above

    const QStringList none;
    const QStringList interpreter{"work", "/opt/py/lib/python3.11",
                                  "/opt/py/lib/python3.11/site-packages", "work/src"};
    QTest::newRow("a package beside the root")
        << interpreter << false << QStringList{"newpkg"} << none << none << QString();
    QTest::newRow("modules come and go beside the root")
        << interpreter << false << QStringList{"new.py", "native.cpython-311-x86_64-linux-gnu.so"}
        << QStringList{"old.py"} << none << QString();
    QTest::newRow("search paths not known")
        << QStringList{"none"} << false << QStringList{"newpkg"} << none << none << "@newpkg";
    QTest::newRow("a relative import reaches above the root")
        << interpreter << true << QStringList{"newpkg"} << none << none << "@newpkg";
    QTest::newRow("a native module of the root's name")
        << interpreter << false << QStringList{"work.cpython-311-x86_64-linux-gnu.so"} << none
        << none << "@work.cpython-311-x86_64-linux-gnu.so";
    QTest::newRow("a search path beside the root")
        << QStringList{"work", ""} << false << QStringList{"newpkg"} << none << none << "@newpkg";
    QTest::newRow("a name on the way to a search path")
        << QStringList{"work", "lib/python3/site-packages"} << false << none << QStringList{"lib"}
        << none << "@lib";
    QTest::newRow("beside the root and above another search path")
        << QStringList{"work", "venv/lib/site-packages"} << false << QStringList{"newpkg"} << none
        << none << "@newpkg";
    QTest::newRow("a name in a search path")
        << interpreter << false << QStringList{"work/src/newpkg"} << none << none
        << "@work/src/newpkg";
    QTest::newRow("a name in a folder that is not above the root")
        << interpreter << false << QStringList{"outside/newpkg"} << none << none
        << "@outside/newpkg";
    QTest::newRow("what matters among what does not")
        << interpreter << false << QStringList{"newpkg", "work/src/newpkg"} << none << none
        << "@work/src/newpkg";
    QTest::newRow("a name beside the root that was looked at")
        << interpreter << false << QStringList{"newpkg"} << none << QStringList{"newpkg"}
        << "@newpkg";
#ifdef Q_OS_UNIX
    // "linked" leads to "outside".
    QTest::newRow("a search path through a symbolic link")
        << QStringList{"work", "work/linked"} << false << QStringList{"outside/newpkg"} << none
        << none << "@outside/newpkg";
#endif
}

// Pyright lists the folder above the project root (to see that the root is there, and for a
// native module of its name) without looking there for any import: names that come and go there
// change nothing, unless that folder is one the interpreter's search path names, or is above
// one, or a relative import reaches it.
void tst_Freshness::namesNoImportLooksFor()
{
    QFETCH(QStringList, search_paths);
    QFETCH(bool, climbing);
    QFETCH(QStringList, added);
    QFETCH(QStringList, removed);
    QFETCH(QStringList, probed);
    QFETCH(QString, reason);

    const QString folder = QDir(top->path()).canonicalPath() + QLatin1Char('/');
    ReadRecord::Changes changes;
    changes.added = below(added);
    changes.removed = below(removed);
    changes.others = below(probed);
    std::optional<Freshness::Searched> searched;
    if (search_paths != QStringList{"none"})
        searched = Freshness::Searched{below(search_paths), climbing};
    const Freshness::Decision decision = Freshness::decide(
        false, true, changes, TrackedFiles(folder + QStringLiteral("work")), searched);
    QCOMPARE(int(decision.kind), int(reason.isEmpty() ? Freshness::Decision::Unchanged
                                                      : Freshness::Decision::NewServer));
    const QString path = QString(reason).replace(QLatin1Char('@'), folder);
    QVERIFY2(reason.isEmpty() ? decision.reason.isEmpty()
                              : decision.reason.startsWith(path + QLatin1Char(' ')),
             qPrintable(decision.reason));
}

void tst_Freshness::announcedOnlyWhereTheServerLooks_data()
{
    QTest::addColumn<QByteArray>("configuration"); // work/pyrightconfig.json
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<int>("kind");

    using D = Freshness::Decision;
    const QStringList none;
    const QByteArray included = "{\"include\": [\"pkg\"]}";
    const QByteArray excluded = "{\"exclude\": [\"pkg\"]}";
    QTest::newRow("an edit inside what is included")
        << included << QStringList{"work/pkg/m.pyi"} << none << int(D::Announce);
    QTest::newRow("an edit outside what is included")
        << included << QStringList{"work/a.py"} << none << int(D::NewServer);
    QTest::newRow("a module added where it is excluded")
        << excluded << none << QStringList{"work/pkg/new.py"} << int(D::NewServer);
    QTest::newRow("a module added elsewhere")
        << excluded << none << QStringList{"work/new.py"} << int(D::Announce);
}

// A module is announced only where the language server, by the configuration's include and
// exclude, takes in what it is told; anywhere else the change needs a new language server.
void tst_Freshness::announcedOnlyWhereTheServerLooks()
{
#ifdef Q_OS_WIN
    QSKIP("on Windows no change of a module is announced: each needs a new language server");
#endif
    QFETCH(QByteArray, configuration);
    QFETCH(QStringList, files);
    QFETCH(QStringList, added);
    QFETCH(int, kind);
    const QString root = QDir(top->path()).canonicalPath() + QStringLiteral("/work");
    ReadRecord::Changes changes;
    changes.files = below(files);
    changes.added = below(added);
    const TrackedFiles tracked = TrackedFiles::of_configuration(
        root, root + QStringLiteral("/pyrightconfig.json"), configuration);
    QCOMPARE(int(Freshness::decide(false, true, changes, tracked).kind), kind);
}

QTEST_GUILESS_MAIN(tst_Freshness)
#include "tst_freshness.moc"
