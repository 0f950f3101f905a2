#pragma once

// Small helpers shared by the benchmarks.

#include "analyzer/processmemory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <algorithm>

namespace Bench {

template <typename T> T median(QList<T> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

template <typename Function> double time_ms(Function &&function)
{
    QElapsedTimer clock;
    clock.start();
    function();
    return clock.nsecsElapsed() / 1e6;
}

// Starts `program` directly, as a user would from a shell, and waits for it to end.
inline void run_directly(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(-1);
    process.readAllStandardOutput();
    process.readAllStandardError();
}

// The whole number given as "NAME N" on the command line, at least `minimum`; `fallback` when
// the option is absent.
inline int int_option(int argc, char *argv[], const char *name, int fallback, int minimum = 1)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == name)
            return std::max(minimum, QByteArray(argv[i + 1]).toInt());
    }
    return fallback;
}

// Runs the event loop for `ms` milliseconds.
inline void spin(int ms)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(ms);
    loop.exec();
}

// Resident memory of this process in KiB, where the system tells it; otherwise -1. With
// `field` "VmHWM:", the highest it has been.
inline long resident_kib(const char *field = "VmRSS:")
{
    return long(ProcessMemory::resident_kib(QCoreApplication::applicationPid(), field));
}

// Ticks every 5 ms in the event loop and remembers the longest gap between two ticks since
// reset(): how long the window stopped answering.
class StallMeter : public QObject
{
public:
    StallMeter()
    {
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(5);
        connect(&ticker, &QTimer::timeout, this, [this] {
            longest_ms = std::max(longest_ms, clock.nsecsElapsed() / 1e6);
            clock.restart();
        });
        ticker.start();
        clock.start();
    }
    void reset()
    {
        longest_ms = 0;
        clock.restart();
    }
    double longest_ms = 0;

private:
    QTimer ticker;
    QElapsedTimer clock;
};

} // namespace Bench
