/*
 * Queues jobs and starts them so that a key has at most one under way, while different keys run
 * side by side. A job passes from the queue through worth_doing() into the started map, where it
 * stays until finish() hands it back. Neither add() nor finish() starts anything, so waiting work
 * moves only when start_next() is called. A time limit that runs out just emits a signal; the key
 * stays taken until finish().
 */
#include "analyzer/jobscheduler.h"

#include <QDateTime>

#include <algorithm>

JobScheduler::JobScheduler(Rules given, QObject *parent) : QObject(parent), rules(std::move(given))
{}

void JobScheduler::add(Job job)
{
    // An older text of the same file waiting to be prepared is of no use any more.
    if (job.kind == Job::Kind::Prepare && !job.client) {
        // The newer text joins the back of the queue, not the old one's place. A preparation with
        // a client stays, as somebody waits for its report.
        queue.removeIf([&job](const Job &waiting) {
            return waiting.kind == Job::Kind::Prepare && !waiting.client &&
                   waiting.key == job.key && waiting.file == job.file;
        });
    }
    queue.append(std::move(job));
}

bool JobScheduler::worth_doing(const Job &job, const QList<Job> &waiting)
{
    const auto waits = [&waiting](const std::function<bool(const Job &)> &which) {
        return std::any_of(waiting.cbegin(), waiting.cend(), which);
    };
    switch (job.kind) {
    case Job::Kind::WarmUp:
        return !waits([](const Job &next) { return next.kind != Job::Kind::WarmUp; });
    case Job::Kind::Prepare:
        return job.client || !waits([](const Job &next) {
                   return next.kind == Job::Kind::Question || next.client;
               });
    case Job::Kind::Question:
        return bool(job.client);
    }
    return false;
}

void JobScheduler::start_next()
{
    for (qsizetype i = 0; i < queue.size();) {
        const Job &first = queue.at(i);
        // A language server works on one job at a time; work that would start one waits for
        // room.
        const bool starts_server =
            first.kind != Job::Kind::Question && !rules.has_server(first.key);
        // A question does not wait for room, so it can overtake: with a warm-up and then a
        // question queued for one key without a server, and no room, the warm-up is passed over
        // and the question starts.
        if (started.count(first.key) || (starts_server && !rules.may_start_server())) {
            ++i;
            continue;
        }
        Job job = queue.takeAt(i);
        QList<Job> waiting;
        std::copy_if(queue.cbegin(), queue.cend(), std::back_inserter(waiting),
                     [&job](const Job &next) { return next.key == job.key; });
        // The index stays as it is, because takeAt() has moved the next job into it.
        if (!worth_doing(job, waiting))
            continue;
        start(std::move(job));
        i = 0; // the queue may have changed meanwhile
    }
}

void JobScheduler::start(Job job)
{
    const QString key = job.key;
    // Entered before run is called, so that a job finished at once is found by finish(), which
    // erases the entry; nothing may use this reference after run.
    Started &under = started[key];
    under.job = std::move(job);
    under.job.started_ms = QDateTime::currentMSecsSinceEpoch();
    under.limit = new QTimer(this);
    under.limit->setSingleShot(true);
    connect(under.limit, &QTimer::timeout, this, [this, key] { emit overdue(key); });
    under.limit->start(rules.time_limit_ms);
    rules.run(&under.job); // may finish it at once
}

std::optional<Job> JobScheduler::finish(const QString &key)
{
    const auto found = started.find(key);
    if (found == started.end())
        return std::nullopt;
    Job job = std::move(found->second.job);
    // Perhaps from within the timer's own signal.
    found->second.limit->stop();
    found->second.limit->deleteLater();
    started.erase(found);
    return job;
}

void JobScheduler::set_time_limit(const QString &key, int ms)
{
    const auto found = started.find(key);
    if (found != started.end())
        found->second.limit->start(ms);
}

Job *JobScheduler::under_way(const QString &key)
{
    const auto found = started.find(key);
    return found == started.end() ? nullptr : &found->second.job;
}

const Job *JobScheduler::under_way(const QString &key) const
{
    const auto found = started.find(key);
    return found == started.end() ? nullptr : &found->second.job;
}

// The pointer leads into the queue, so it holds only until add() or start_next() changes the
// queue.
Job *JobScheduler::waiting_preparation(const QString &key, const QString &file, const QString &text)
{
    const auto same = std::find_if(queue.begin(), queue.end(), [&](const Job &job) {
        return job.kind == Job::Kind::Prepare && !job.client && job.key == key &&
               job.file == file && job.text == text;
    });
    return same == queue.end() ? nullptr : &*same;
}

bool JobScheduler::busy(const QString &key) const
{
    return started.count(key) || std::any_of(queue.cbegin(), queue.cend(),
                                             [&key](const Job &job) { return job.key == key; });
}
