/*
 * Predicts each key's next question from the distance between its last two, on one counter shared
 * by all keys. note_question() feeds that history; next_question() reads it for both the choice of
 * a server to stop and the decision to start one.
 */
#include "analyzer/questionforecast.h"

#include <tuple>

void QuestionForecast::note_question(const QString &key)
{
    Uses &use = uses[key];
    use.before = use.last;
    // Numbering starts at 1, so a `before` of 0 means fewer than two questions.
    use.last = ++questions;
    // The history of roots long left is of no use.
    if (uses.size() > max_remembered) {
        auto oldest = uses.begin();
        for (auto it = uses.begin(); it != uses.end(); ++it) {
            if (it.value().last < oldest.value().last)
                oldest = it;
        }
        uses.erase(oldest);
    }
}

qint64 QuestionForecast::next_question(const QString &key) const
{
    const Uses use = uses.value(key);
    if (use.before == 0)
        return never;
    // Asked at 3 and 5, a key is expected at 7; once question 8 is noted, it is overdue.
    const qint64 next = use.last + (use.last - use.before);
    return next < questions ? never : next;
}

int QuestionForecast::to_stop_for_room(const QList<Server> &stoppable) const
{
    const auto order = [this](const Server &server) {
        // The greatest tuple is stopped; negating the time makes the least recently used the
        // greatest.
        return std::make_tuple(next_question(server.key), server.asked, -server.used_ms);
    };
    int chosen = -1;
    for (int i = 0; i < stoppable.size(); ++i) {
        if (chosen < 0 || order(stoppable.at(i)) > order(stoppable.at(chosen)))
            chosen = i;
    }
    return chosen;
}

bool QuestionForecast::worth_starting_for(const QString &key, int running, int max_servers,
                                          const QList<Server> &stoppable) const
{
    if (running < max_servers)
        return true;
    const int stopped = to_stop_for_room(stoppable);
    if (stopped < 0)
        return true;
    const qint64 next = next_question(key);
    const qint64 next_stopped = next_question(stoppable.at(stopped).key);
    return next < next_stopped || (next == next_stopped && stoppable.at(stopped).asked);
}
