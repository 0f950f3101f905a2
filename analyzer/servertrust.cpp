/*
 * Holds language servers back for two separate reasons: a write failure, which counts for every
 * key, and a deadline that strike() sets for one key. Both are compared with the current time when
 * asked about, so they lapse without a timer.
 */
#include "analyzer/servertrust.h"

#include "analyzer/analyzerlog.h"

#include <QDateTime>

static qint64 now_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void ServerTrust::note_unwritable(const QString &why)
{
    qCWarning(service_log) << "no language server for now:" << why;
    if (unwritable.isEmpty())
        told = false; // a new problem, to be told
    // A repeated problem renews the reason and the wait, but is not told again.
    unwritable = why;
    unwritable_ms = now_ms();
}

void ServerTrust::note_answered(const QString &key)
{
    unwritable.clear(); // a language server runs with its record again
    failures_in_a_row.remove(key);
}

void ServerTrust::strike(QHash<QString, int> *strikes, const QString &key, const char *what)
{
    // A missing key starts at 0: the first strike makes 1 and returns, the second makes 2 and sets
    // the deadline.
    if (++(*strikes)[key] < 2)
        return;
    strikes->remove(key);
    distrusted_until.insert(key, now_ms() + distrust_ms);
    qCWarning(service_log).noquote()
        << "two language servers in a row" << what << ": the command line answers their folder for"
        << distrust_ms / 60000 << "minutes";
}

void ServerTrust::note_failed(const QString &key, bool had_answered)
{
    if (had_answered)
        return; // one that worked may fail by chance
    strike(&failures_in_a_row, key, "failed before their first answer");
}

void ServerTrust::note_checked(const QString &key, bool agreed)
{
    if (agreed)
        differences_in_a_row.remove(key);
    else
        strike(&differences_in_a_row, key, "answered otherwise than the command line");
}

bool ServerTrust::writes_held_up() const
{
    // Only the wait ends by itself; the reason stays until note_answered() clears it.
    return !unwritable.isEmpty() && now_ms() - unwritable_ms < write_retry_ms;
}

bool ServerTrust::distrusted(const QString &key) const
{
    // A key without a deadline gives 0, which is long past.
    return distrusted_until.value(key) > now_ms();
}

std::optional<QString> ServerTrust::notice()
{
    if (unwritable.isEmpty() || told)
        return std::nullopt;
    told = true;
    return QStringLiteral("warm checks are off: %1; the command line answers each check until a "
                          "language server can run with its record again")
        .arg(unwritable);
}
