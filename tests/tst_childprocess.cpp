#include "common/childprocess.h"
#include "temporaryworkingdirectory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

static ChildProcess::Result python(const QString &code)
{
    return ChildProcess::run(QStringLiteral("python"), {QStringLiteral("-c"), code});
}

class tst_ChildProcess : public QObject
{
    Q_OBJECT

private slots:
    void capturesOutputsSeparately();
    void argumentsArePassedAsTheyAre();
    void startsInWorkingDirectory();
    void lineBreaksAreNormalised();
    void silentProgramIsNotAFailure();
    void cannotStart_data();
    void cannotStart();
};

void tst_ChildProcess::capturesOutputsSeparately()
{
    const auto result = python(QStringLiteral(
        "import sys; print('to out'); print('to err', file=sys.stderr); sys.exit(3)"));
    QVERIFY(result.started);
    QCOMPARE(result.standard_output, QStringLiteral("to out\n"));
    QCOMPARE(result.standard_error, QStringLiteral("to err\n"));
    QCOMPARE(result.exit_code, 3);
}

void tst_ChildProcess::argumentsArePassedAsTheyAre()
{
    const QStringList words = {QStringLiteral("two words"), QStringLiteral("\"quoted\""),
                               QStringLiteral("$HOME"),     QStringLiteral("*"),
                               QStringLiteral("a;b|c"),     QString()};
    const auto result = ChildProcess::run(
        QStringLiteral("python"),
        QStringList{QStringLiteral("-c"),
                    QStringLiteral("import sys; print('\\n'.join(sys.argv[1:]))")} +
            words);
    QCOMPARE(result.standard_output, words.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

void tst_ChildProcess::startsInWorkingDirectory()
{
    const TemporaryWorkingDirectory dir;
    QVERIFY(dir.isValid());
    const auto result = python(QStringLiteral("import os; print(os.getcwd())"));
    QCOMPARE(QDir(result.standard_output.trimmed()).canonicalPath(),
             QDir(dir.path()).canonicalPath());
}

void tst_ChildProcess::lineBreaksAreNormalised()
{
    const auto result =
        python(QStringLiteral("import sys; sys.stdout.buffer.write(b'a\\r\\nb\\rc\\n')"));
    QCOMPARE(result.standard_output, QStringLiteral("a\nb\nc\n"));
}

void tst_ChildProcess::silentProgramIsNotAFailure()
{
    const auto result = python(QStringLiteral("pass"));
    QVERIFY(result.started);
    QVERIFY(result.error.isEmpty());
    QCOMPARE(result.standard_output, QString());
    QCOMPARE(result.standard_error, QString());
}

void tst_ChildProcess::cannotStart_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("not on the search path") << QStringLiteral("quillmere-no-such-program");
    // A bare name must not be taken from the working directory, where the executable below is.
    QTest::newRow("only in the working directory") << QStringLiteral("local-tool");
    QTest::newRow("path to a missing file") << QStringLiteral("./missing-tool");
    QTest::newRow("path to a file that is not executable") << QStringLiteral("./plain.txt");
}

void tst_ChildProcess::cannotStart()
{
    QFETCH(QString, program);
    const TemporaryWorkingDirectory dir;
    QVERIFY(dir.isValid());
    QFile tool(QStringLiteral("local-tool"));
    QVERIFY(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\necho ran\n");
    tool.close();
    tool.setPermissions(tool.permissions() | QFileDevice::ExeOwner);
    QFile plain(QStringLiteral("plain.txt"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();

    const auto result = ChildProcess::run(program, {});
    QVERIFY(!result.started);
    QVERIFY(!result.error.isEmpty());
    QCOMPARE(result.standard_output, QString());
}

QTEST_GUILESS_MAIN(tst_ChildProcess)
#include "tst_childprocess.moc"
