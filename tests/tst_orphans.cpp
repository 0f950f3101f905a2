#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>

// The real IDE program, started offscreen, runs a script from its terminal and is then killed
// with SIGKILL, which it cannot catch: the script must not outlive it. The script is known by the
// process id it writes and a name no other process has.
class tst_Orphans : public QObject
{
    Q_OBJECT

private slots:
    void scriptEndsWithTheKilledIde();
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
    ide.setWorkingDirectory(dir.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(PLUGINS));
    ide.setProcessEnvironment(environment);
    ide.setProcessChannelMode(QProcess::ForwardedChannels);
    ide.start(QStringLiteral(IDE),
              {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("-plugin"),
               QStringLiteral("typecommand:python ") + marker});
    QVERIFY(ide.waitForStarted());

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

QTEST_GUILESS_MAIN(tst_Orphans)
#include "tst_orphans.moc"
