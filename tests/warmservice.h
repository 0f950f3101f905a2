#pragma once

// Helpers for tests and benchmarks that drive the warm analyzer's launcher: its service's status,
// waiting until it answers in the working directory, and real source to analyse.

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace WarmService {

// Moves the user's site-packages below `base` (PYTHONUSERBASE, which a service started afterwards
// and the command line both take from this process) while it lives, so that a test may put modules
// there without touching the user's own; path() is where the interpreter then looks for them.
class UserSite
{
public:
    explicit UserSite(const QString &base) : saved(qgetenv("PYTHONUSERBASE"))
    {
        qputenv("PYTHONUSERBASE", QFile::encodeName(base));
    }
    ~UserSite()
    {
        if (saved.isNull())
            qunsetenv("PYTHONUSERBASE");
        else
            qputenv("PYTHONUSERBASE", saved);
    }
    UserSite(const UserSite &) = delete;
    UserSite &operator=(const UserSite &) = delete;

    QString path() const
    {
        QProcess python;
        python.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import site; print(site.getusersitepackages())")});
        python.waitForFinished(60000);
        return QString::fromLocal8Bit(python.readAllStandardOutput().trimmed());
    }

private:
    QByteArray saved;
};

// What `launcher --status` prints: empty when no service runs.
inline QJsonObject status(const QString &launcher)
{
    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(launcher, {QStringLiteral("--status")});
    process.waitForFinished(60000);
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

// Runs `pass` until one is answered by the service in the working directory (the first pass of
// all starts the service and is answered by the command line); false when none is. While the
// service is busy (warming a language server up after a pass the command line answered), the next
// pass waits for it: it would only be the command line's again, and slow the warm-up down.
inline bool wait_until_warm(const QString &launcher, const std::function<void()> &pass,
                            int attempts = 60)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int before = status(launcher).value(QLatin1String("answers")).toInt(-1);
        pass();
        QJsonObject after = status(launcher);
        if (before >= 0 && after.value(QLatin1String("answers")).toInt() > before &&
            after.value(QLatin1String("root")).toString() == QDir::currentPath())
            return true;
        for (int waited = 0; waited < 200 && after.value(QLatin1String("busy")).toBool();
             ++waited) {
            QThread::msleep(250);
            after = status(launcher);
        }
        QThread::msleep(300);
    }
    return false;
}

// Whether the service has a language server for the working directory and nothing left to do:
// what a user who goes on typing after the first pass finds at the next pause.
inline bool idle_here(const QString &launcher)
{
    const QJsonObject now = status(launcher);
    return now.value(QLatin1String("root")).toString() == QDir::currentPath() &&
           !now.value(QLatin1String("busy")).toBool(true);
}

// Runs the event loop until the service has nothing left to do here, for `limit_ms` at most (a
// benchmark's bound, not a test's).
inline void wait_until_idle_here(const QString &launcher, int limit_ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!idle_here(launcher) && waited.elapsed() < limit_ms) {
        QEventLoop loop;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(100);
        loop.exec();
    }
}

// The first `lines` lines of `module` of the installed Python's standard library: real source,
// cut wherever the count ends. Empty when the module cannot be read.
inline QByteArray standard_library_module(const QString &module, int lines)
{
    QProcess python;
    python.start(
        QStringLiteral("python"),
        {QStringLiteral("-c"), QStringLiteral("import %1; print(%1.__file__)").arg(module)});
    python.waitForFinished();
    QFile file(QString::fromLocal8Bit(python.readAllStandardOutput().trimmed()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().split('\n').mid(0, lines).join('\n');
}

// The first `lines` lines of the standard library's _pydecimal module, the source the benchmarks
// analyse, with a line break at the end. Ends the program when the module cannot be read.
inline QString benchmark_source(int lines)
{
    const QByteArray source = standard_library_module(QStringLiteral("_pydecimal"), lines);
    if (source.isEmpty()) {
        std::fprintf(stderr, "cannot read the standard library module _pydecimal\n");
        std::exit(1);
    }
    return QString::fromUtf8(source) + QLatin1Char('\n');
}

} // namespace WarmService
