#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <limits>

// When the next question for each language server (by its key: root and environment) is
// expected, and so which running server makes room for another, and whether one is worth
// starting ahead of its question at all.
//
// Questions are numbered in order of arrival. The next question for a key is expected as many
// questions after its last as came between its last two; never for a key asked about less than
// twice, or whose question is overdue (its folder left, most likely). Room is made by stopping
// the server whose next question is expected last; of those, one that has answered a question
// before one that has not yet, and the least recently used. A server is worth starting when there
// is room, or its question comes before that of the one it would stop, or neither comes and that
// one has had its questions. Only the last `max_remembered` keys asked about are remembered.
class QuestionForecast
{
public:
    static constexpr qint64 never = std::numeric_limits<qint64>::max();
    static constexpr int max_remembered = 64;

    // A running language server that could be stopped, as the rule weighs it.
    struct Server
    {
        QString key;
        bool asked = false; // it has answered a client's question
        qint64 used_ms = 0; // when it was last given a job
    };

    // Notes a client's question for `key`.
    void note_question(const QString &key);
    // The number the next question for `key` is expected to have, or `never`.
    qint64 next_question(const QString &key) const;
    // The index in `stoppable` of the server to stop for room, or -1 when there is none.
    int to_stop_for_room(const QList<Server> &stoppable) const;
    // Whether a server for `key` is worth starting with `running` of `max_servers` running, of
    // which those in `stoppable` could make room.
    bool worth_starting_for(const QString &key, int running, int max_servers,
                            const QList<Server> &stoppable) const;

private:
    // The last two questions for a key, by number.
    struct Uses
    {
        qint64 last = 0;
        qint64 before = 0;
    };
    QHash<QString, Uses> uses;
    qint64 questions = 0;
};
