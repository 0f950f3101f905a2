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
    void longOutputKeepsBeginningAndEnd_data();
    void longOutputKeepsBeginningAndEnd();
    void longLineIsCutBetweenCharacters();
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

// Python code printing `lines` lines "line N" to `stream`, each of `width` characters, the
// number padded with dots on the left; with width 0, one line of `lines` times "\u00E9" and no
// line break.
static QString printer(const QString &stream, int lines, int width)
{
    if (width == 0)
        return QStringLiteral("import sys; sys.%1.write('\\u00E9' * %2)").arg(stream).arg(lines);
    return QStringLiteral("import sys\n"
                          "for i in range(%2):\n"
                          "    sys.%1.write(('line %d' % i).rjust(%3, '.') + '\\n')")
        .arg(stream)
        .arg(lines)
        .arg(width - 1);
}

static QString line(int number, int width)
{
    return QStringLiteral("line %1").arg(number).rightJustified(width - 1, QLatin1Char('.')) +
           QLatin1Char('\n');
}

// Whatever a program prints, only the limit is kept of each output: its first and last half, cut
// at line breaks, and a count of what lay between.
void tst_ChildProcess::longOutputKeepsBeginningAndEnd_data()
{
    QTest::addColumn<QString>("stream");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("width");
    QTest::addColumn<qsizetype>("limit_bytes");
    QTest::addColumn<qsizetype>("limit_lines");
    QTest::addColumn<int>("kept_lines"); // at each end; -1 when all is kept

    QTest::newRow("within both limits")
        << "stdout" << 100 << 20 << qsizetype(2000) << qsizetype(100) << -1;
    QTest::newRow("more lines than kept")
        << "stdout" << 10000 << 20 << qsizetype(1 << 20) << qsizetype(100) << 50;
    QTest::newRow("more bytes than kept")
        << "stdout" << 100000 << 100 << qsizetype(10000) << qsizetype(-1) << 50;
    QTest::newRow("bytes cut inside lines")
        << "stdout" << 1000 << 30 << qsizetype(1000) << qsizetype(-1) << 16;
    QTest::newRow("standard error too")
        << "stderr" << 100000 << 100 << qsizetype(10000) << qsizetype(1000) << 50;
}

void tst_ChildProcess::longOutputKeepsBeginningAndEnd()
{
    QFETCH(QString, stream);
    QFETCH(int, lines);
    QFETCH(int, width);
    QFETCH(qsizetype, limit_bytes);
    QFETCH(qsizetype, limit_lines);
    QFETCH(int, kept_lines);
    const auto result = ChildProcess::run(QStringLiteral("python"),
                                          {QStringLiteral("-c"), printer(stream, lines, width)},
                                          {limit_bytes, limit_lines});
    const bool to_stdout = stream == QLatin1String("stdout");
    const QString text = to_stdout ? result.standard_output : result.standard_error;
    const ChildProcess::Omission omitted =
        to_stdout ? result.standard_output_omitted : result.standard_error_omitted;
    QCOMPARE(to_stdout ? result.standard_error : result.standard_output, QString());

    QString expected;
    if (kept_lines < 0) {
        for (int i = 0; i < lines; ++i)
            expected += line(i, width);
        QCOMPARE(text, expected);
        QCOMPARE(omitted.at, qsizetype(-1));
        return;
    }
    for (int i = 0; i < kept_lines; ++i)
        expected += line(i, width);
    const qsizetype at = expected.size();
    for (int i = lines - kept_lines; i < lines; ++i)
        expected += line(i, width);
    QCOMPARE(text, expected);
    QCOMPARE(omitted.at, at);
    QCOMPARE(omitted.lines, qint64(lines - 2 * kept_lines));
    QCOMPARE(omitted.bytes, qint64(lines - 2 * kept_lines) * width);
}

// A line without end is cut at character boundaries, never inside a character.
void tst_ChildProcess::longLineIsCutBetweenCharacters()
{
    const auto result = ChildProcess::run(
        QStringLiteral("python"),
        {QStringLiteral("-c"), printer(QStringLiteral("stdout"), 100000, 0)}, {1001, -1});
    QVERIFY(!result.undecodable_output);
    QCOMPARE(result.standard_output, QString(500, QChar(0xE9)));
    QCOMPARE(result.standard_output_omitted.at, qsizetype(250));
    QCOMPARE(result.standard_output_omitted.bytes, qint64(2 * (100000 - 500)));
    QCOMPARE(result.standard_output_omitted.lines, qint64(0));
}

QTEST_GUILESS_MAIN(tst_ChildProcess)
#include "tst_childprocess.moc"
