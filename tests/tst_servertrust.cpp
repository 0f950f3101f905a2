#include "analyzer/servertrust.h"

#include <QTest>

// Whether language servers may start, for a folder and at all: two failures in a row before a
// first answer, or two differences in a row from the command line, leave a folder to the command
// line; a folder that cannot hold a record leaves every one to it, told once.
class tst_ServerTrust : public QObject
{
    Q_OBJECT

private slots:
    void twoInARowLeaveTheFolderToTheCommandLine_data();
    void twoInARowLeaveTheFolderToTheCommandLine();
    void aFolderThatCannotBeWrittenIsToldOnce();
};

void tst_ServerTrust::twoInARowLeaveTheFolderToTheCommandLine_data()
{
    QTest::addColumn<QStringList>("events"); // "failed", "failed after answers", "answered",
                                             // "differed", "agreed"
    QTest::addColumn<bool>("may_start");

    QTest::newRow("one failure") << QStringList{"failed"} << true;
    QTest::newRow("two failures") << QStringList{"failed", "failed"} << false;
    QTest::newRow("an answer between") << QStringList{"failed", "answered", "failed"} << true;
    QTest::newRow("failures of servers that had answered")
        << QStringList{"failed after answers", "failed after answers"} << true;
    QTest::newRow("one difference") << QStringList{"differed"} << true;
    QTest::newRow("two differences") << QStringList{"differed", "differed"} << false;
    QTest::newRow("an agreement between") << QStringList{"differed", "agreed", "differed"} << true;
}

void tst_ServerTrust::twoInARowLeaveTheFolderToTheCommandLine()
{
    QFETCH(QStringList, events);
    QFETCH(bool, may_start);
    ServerTrust trust;
    const QString key = QStringLiteral("/w\nkey");
    for (const QString &event : events) {
        if (event == QLatin1String("failed"))
            trust.note_failed(key, false);
        else if (event == QLatin1String("failed after answers"))
            trust.note_failed(key, true);
        else if (event == QLatin1String("answered"))
            trust.note_answered(key);
        else
            trust.note_checked(key, event == QLatin1String("agreed"));
    }
    QCOMPARE(trust.may_start(key), may_start);
    QCOMPARE(trust.distrusted(key), !may_start);
    QVERIFY(trust.may_start(QStringLiteral("/other\nkey")));
}

void tst_ServerTrust::aFolderThatCannotBeWrittenIsToldOnce()
{
    ServerTrust trust;
    QVERIFY(!trust.notice());
    trust.note_unwritable(QStringLiteral("no space left on device"));
    QVERIFY(!trust.may_start(QStringLiteral("k")));
    QCOMPARE(trust.problem(), QStringLiteral("no space left on device"));
    QVERIFY(trust.notice()->contains(QLatin1String("no space left on device")));
    QVERIFY(!trust.notice());
    trust.note_unwritable(QStringLiteral("no space left on device")); // the same, still
    QVERIFY(!trust.notice());
    trust.note_answered(QStringLiteral("k")); // a language server runs again
    QVERIFY(trust.may_start(QStringLiteral("k")));
    QVERIFY(trust.problem().isEmpty());
    trust.note_unwritable(QStringLiteral("again"));
    QVERIFY(trust.notice()); // a new problem
}

QTEST_GUILESS_MAIN(tst_ServerTrust)
#include "tst_servertrust.moc"
