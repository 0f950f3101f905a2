#include "common/scriptprocesses.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

static const char variable[] = "QUILLMERE_SCRIPT_OF";

// This process's number and a random part, so that a process left by an earlier IDE of the same
// number is not taken for one of this IDE's.
static const QByteArray &mark()
{
    static const QByteArray value =
        QByteArray::number(QCoreApplication::applicationPid()) + '-' +
        QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    return value;
}

namespace ScriptProcesses {

QProcessEnvironment environment()
{
    QProcessEnvironment result = QProcessEnvironment::systemEnvironment();
    result.insert(QString::fromLatin1(variable), QString::fromLatin1(mark()));
    return result;
}

#ifdef Q_OS_LINUX
// The processes whose environment holds this process's mark.
static QList<pid_t> marked_processes()
{
    const QByteArray entry = QByteArray(variable) + '=' + mark();
    const pid_t self = ::getpid();
    QList<pid_t> found;
    const QStringList numbers = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &number : numbers) {
        bool is_number = false;
        const pid_t pid = number.toInt(&is_number);
        if (!is_number || pid == self)
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.open(QIODevice::ReadOnly)) // gone, or another user's
            continue;
        const QList<QByteArray> variables = environ.readAll().split('\0');
        if (variables.contains(entry))
            found.append(pid);
    }
    return found;
}
#endif

int end_all()
{
#ifdef Q_OS_LINUX
    // A process may start another between the look and the kill: look again until none is left.
    int ended = 0;
    for (int round = 0; round < 10; ++round) {
        const QList<pid_t> marked = marked_processes();
        if (marked.isEmpty())
            break;
        for (const pid_t pid : marked)
            ended += ::kill(pid, SIGKILL) == 0 ? 1 : 0;
    }
    return ended;
#else
    return 0;
#endif
}

} // namespace ScriptProcesses
