#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>

// The real IDE program, started offscreen, runs a script from its terminal. Killed with SIGKILL,
// which it cannot catch, it leaves no script behind. Closed, or ended by a signal it can handle, it
// leaves nothing behind that a script started, in its process group or in a session of its own.
// The processes are known by the process ids they write and a name no other process has.
class tst_Orphans : public QObject
{
    Q_OBJECT

private slots:
    void scriptEndsWithTheKilledIde();
    void whatAScriptStartedEndsWithTheIde_data();
    void whatAScriptStartedEndsWithTheIde();

private:
    static void start_ide(QProcess &ide, const QTemporaryDir &dir, const QStringList &plugins);
};

static QByteArray command_line(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().replace('\0', ' ');
}

// Whether `pid` no longer runs `marker` (a zombie about to be reaped counts as gone).
static bool gone(qint64 pid, const QString &marker)
{
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = status.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z" ||
           !command_line(pid).contains(marker.toUtf8());
}

void tst_Orphans::start_ide(QProcess &ide, const QTemporaryDir &dir, const QStringList &plugins)
{
    ide.setWorkingDirectory(dir.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(PLUGINS));
    ide.setProcessEnvironment(environment);
    ide.setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList arguments = {QStringLiteral("-platform"), QStringLiteral("offscreen")};
    for (const QString &plugin : plugins)
        arguments << QStringLiteral("-plugin") << plugin;
    ide.start(QStringLiteral(IDE), arguments);
    QVERIFY(ide.waitForStarted());
}

void tst_Orphans::scriptEndsWithTheKilledIde()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString marker =
        QStringLiteral("loop_%1.py").arg(QUuid::createUuid().toString(QUuid::Id128));
    QFile script(dir.filePath(marker));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("import os\n"
                 "open('script.pid.tmp', 'w').write(str(os.getpid()))\n"
                 "os.rename('script.pid.tmp', 'script.pid')\n"
                 "while True:\n"
                 "    pass\n");
    script.close();

    QProcess ide;
    start_ide(ide, dir, {QStringLiteral("typecommand:python ") + marker});

    const QString pid_file = dir.filePath(QStringLiteral("script.pid"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pid_file), 60000);
    QFile file(pid_file);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const qint64 pid = file.readAll().toLongLong();
    QVERIFY(pid > 0);
    QVERIFY2(command_line(pid).contains(marker.toUtf8()), command_line(pid).constData());
    QCOMPARE(ide.state(), QProcess::Running);

    ide.kill(); // SIGKILL
    QVERIFY(ide.waitForFinished());
    QTRY_VERIFY_WITH_TIMEOUT(gone(pid, marker), 10000);
}

void tst_Orphans::whatAScriptStartedEndsWithTheIde_data()
{
    QTest::addColumn<int>("signal"); // 0: the window is closed

    QTest::newRow("window closed") << 0;
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// A script starts a background child and a daemon in a session of its own, then ends: both go on
// while the IDE runs, as they would in a shell, and end with the IDE.
void tst_Orphans::whatAScriptStartedEndsWithTheIde()
{
    QFETCH(int, signal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString marker = QUuid::createUuid().toString(QUuid::Id128);
    QFile script(dir.filePath(QStringLiteral("starts.py")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("import os, subprocess, sys\n"
                 "sleep = [sys.executable, '-c', 'import time; time.sleep(600)', '" +
                 marker.toLatin1() +
                 "']\n"
                 "child = subprocess.Popen(sleep)\n"
                 "daemon = subprocess.Popen(sleep, start_new_session=True)\n"
                 "open('pids.tmp', 'w').write(f'{child.pid} {daemon.pid}')\n"
                 "os.rename('pids.tmp', 'pids')\n");
    script.close();
    const QString close_when = dir.filePath(QStringLiteral("close"));

    QProcess ide;
    start_ide(ide, dir,
              {QStringLiteral("typecommand:python starts.py"),
               QStringLiteral("closewhen:") + close_when});
    const QString pid_file = dir.filePath(QStringLiteral("pids"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pid_file), 60000);
    QFile file(pid_file);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> pids = file.readAll().split(' ');
    QCOMPARE(pids.size(), 2);
    for (const QByteArray &pid : pids)
        QVERIFY2(!gone(pid.toLongLong(), marker), pid.constData()); // outlived the script

    if (signal == 0) {
        QFile close(close_when);
        QVERIFY(close.open(QIODevice::WriteOnly));
    } else {
        QCOMPARE(::kill(pid_t(ide.processId()), signal), 0);
    }
    QVERIFY(ide.waitForFinished(60000));
    if (signal == 0) {
        QCOMPARE(ide.exitStatus(), QProcess::NormalExit);
        QCOMPARE(ide.exitCode(), 0);
    } else {
        QCOMPARE(ide.exitStatus(), QProcess::CrashExit); // ended by the signal, as asked
    }
    for (const QByteArray &pid : pids)
        QTRY_VERIFY_WITH_TIMEOUT(gone(pid.toLongLong(), marker), 10000);
}

QTEST_GUILESS_MAIN(tst_Orphans)
#include "tst_orphans.moc"
