#pragma once

// Bounds for tests that wait for a language server, a service or the command line: how long such
// work takes depends on how busy the machine is, with other builds and tests beside them. A wait
// is bounded by the time the work would take on an idle machine, and each stretch of it counts for
// only as much as the machine, as busy as it is then, gets done in it.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <functional>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <ctime>
#endif

namespace MachinePace {

// The processor time this thread has had, in nanoseconds.
inline qint64 thread_time_ns()
{
#ifdef Q_OS_WIN
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0;
    const auto ns = [](const FILETIME &time) {
        return ((qint64(time.dwHighDateTime) << 32) | time.dwLowDateTime) * 100;
    };
    return ns(kernel) + ns(user);
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
#endif
}

// How many times slower than an idle machine this one runs work now: the wall time of a short
// stretch of work in this thread against the processor time it got in it (1 when nothing else
// wants the processors, 4 when four times as much work as processors waits). At most 20.
inline double slowdown()
{
#ifdef Q_OS_WIN
    constexpr qint64 probe_ns = qint64(100) * 1000 * 1000; // the system counts thread time in ticks
#else
    constexpr qint64 probe_ns = qint64(20) * 1000 * 1000;
#endif
    QElapsedTimer wall;
    const qint64 cpu_before = thread_time_ns();
    wall.start();
    volatile quint64 work = 0;
    while (wall.nsecsElapsed() < probe_ns) {
        for (int i = 0; i < 1000; ++i)
            work = work * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    const qint64 cpu = thread_time_ns() - cpu_before;
    return std::clamp(double(wall.nsecsElapsed()) / double(std::max<qint64>(cpu, 1)), 1.0, 20.0);
}

// Runs the event loop until `condition` holds, for at most `idle_ms` of an idle machine's time:
// the wait goes on for as long as the machine, as busy as it is while it waits, needs to do what
// an idle one does in that time. The condition is looked at every `poll_ms` (a condition that
// starts a program, such as a status asked of the service, is best looked at less often than one
// that reads a variable). Returns whether the condition held.
inline bool wait_for(const std::function<bool()> &condition, int idle_ms, int poll_ms = 20)
{
#ifdef Q_OS_WIN
    constexpr int look_ms = 5000; // how often the machine's pace is looked at again
#else
    constexpr int look_ms = 1000;
#endif
    double counted_ms = 0;
    double pace = slowdown();
    QElapsedTimer since_look;
    since_look.start();
    while (!condition()) {
        if (counted_ms >= idle_ms)
            return false;
        QElapsedTimer step;
        step.start();
        QTest::qWait(poll_ms);
        counted_ms += double(step.elapsed()) / pace;
        if (since_look.elapsed() >= look_ms) {
            pace = slowdown();
            since_look.restart();
        }
    }
    return true;
}

} // namespace MachinePace
