#include "analyzer/changejournal.h"
#include "tests/filesteps.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

// Which folders changed since the last round: every kind of change of a folder's entries counts,
// a change made before the round is in it, a folder newly watched counts once, and one that cannot
// be watched counts every time.
class tst_ChangeJournal : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void changesOfEveryKindCount_data();
    void changesOfEveryKindCount();
    void whatCannotBeWatchedAlwaysCounts();

private:
    std::unique_ptr<QTemporaryDir> top;
};

void tst_ChangeJournal::init()
{
    top = std::make_unique<QTemporaryDir>();
    QVERIFY(top->isValid());
    apply_file_steps(QDir(top->path()), {"write work/a.py=x = 1\n", "write work/pkg/b.py=y = 1\n",
                                         "write other/c.py=z = 1\n"});
}

void tst_ChangeJournal::changesOfEveryKindCount_data()
{
    QTest::addColumn<QStringList>("change");
    QTest::addColumn<QStringList>("changed"); // folders below the fixture

    QTest::newRow("nothing") << QStringList() << QStringList();
    QTest::newRow("a module edited")
        << QStringList{"write work/a.py=x = '1'\n"} << QStringList{"work"};
    QTest::newRow("the same size and time")
        << QStringList{"same work/a.py=x = 2\n"} << QStringList{"work"};
    QTest::newRow("a module added") << QStringList{"write work/new.py="} << QStringList{"work"};
    QTest::newRow("a module removed") << QStringList{"remove work/a.py"} << QStringList{"work"};
    QTest::newRow("a folder added") << QStringList{"mkdir work/sub"} << QStringList{"work"};
    QTest::newRow("in a folder below")
        << QStringList{"write work/pkg/b.py=y = 2\n"} << QStringList{"work/pkg"};
}

void tst_ChangeJournal::changesOfEveryKindCount()
{
    QFETCH(QStringList, change);
    QFETCH(QStringList, changed);
    ChangeJournal journal;
#ifndef Q_OS_LINUX
    QSKIP("the kernel tells of changes on Linux only; elsewhere every folder counts every time");
#endif
    const QStringList folders = {QStringLiteral("work"), QStringLiteral("work/pkg")};
    for (const QString &folder : folders)
        journal.watch(top->filePath(folder));
    QCOMPARE(journal.watched(), 2);
    journal.take_changed();
    for (const QString &folder : folders) // newly watched: changed once
        QVERIFY(journal.changed(top->filePath(folder)));
    journal.take_changed();
    for (const QString &folder : folders)
        QVERIFY(!journal.changed(top->filePath(folder)));

    apply_file_steps(QDir(top->path()), change);
    journal.take_changed();
    for (const QString &folder : folders)
        QCOMPARE(journal.changed(top->filePath(folder)), changed.contains(folder));
    journal.take_changed(); // and only in the round after the change
    for (const QString &folder : folders)
        QVERIFY(!journal.changed(top->filePath(folder)));
}

void tst_ChangeJournal::whatCannotBeWatchedAlwaysCounts()
{
    ChangeJournal journal;
    journal.watch(top->filePath(QStringLiteral("none")));
    journal.watch(top->filePath(QStringLiteral("work")));
    journal.take_changed();
    journal.take_changed();
    QVERIFY(journal.changed(top->filePath(QStringLiteral("none"))));
    QVERIFY(journal.changed(top->filePath(QStringLiteral("never watched"))));
#ifdef Q_OS_LINUX
    // A watched folder that goes is no longer watched: it counts from then on.
    QVERIFY(!journal.changed(top->filePath(QStringLiteral("work"))));
    QVERIFY(QDir(top->filePath(QStringLiteral("work"))).removeRecursively());
    for (int round = 0; round < 3; ++round) {
        journal.take_changed();
        QVERIFY(journal.changed(top->filePath(QStringLiteral("work"))));
    }
#endif
}

QTEST_GUILESS_MAIN(tst_ChangeJournal)
#include "tst_changejournal.moc"
