#pragma once

#include <QHash>
#include <QString>

#include <optional>

// Whether the service may start language servers, for one key (root and environment) and at all,
// and why not. Until it may again, the key's questions are answered by the command line.
//
// - When the service's folder cannot hold a language server's record of what it reads (see
//   ReadRecord: a full disk), no server starts for `write_retry_ms`; the reason is told once,
//   by notice(), until a language server has answered again.
// - When two language servers in a row for a key fail before their first answer (silent, hung,
//   speaking no protocol, cannot start), or two in a row answer otherwise than the command line
//   (see BackgroundCheck), the key's questions are the command line's for `distrust_ms`.
class ServerTrust
{
public:
    static constexpr int write_retry_ms = 60 * 1000;
    static constexpr int distrust_ms = 10 * 60 * 1000;

    void note_unwritable(const QString &why);
    // A language server for `key` has answered an analysis.
    void note_answered(const QString &key);
    // A language server for `key` has failed, before any answer of its or after one.
    void note_failed(const QString &key, bool had_answered);
    // A background check found a warm answer for `key` the command line's, or not.
    void note_checked(const QString &key, bool agreed);

    bool may_start(const QString &key) const { return !writes_held_up() && !distrusted(key); }
    bool writes_held_up() const;
    bool distrusted(const QString &key) const;
    // Why no language server can run, empty while one can.
    QString problem() const { return unwritable; }
    // What the user should be told, once.
    std::optional<QString> notice();

private:
    void strike(QHash<QString, int> *strikes, const QString &key, const char *what);

    QString unwritable;
    qint64 unwritable_ms = 0;
    bool told = false;
    QHash<QString, int> failures_in_a_row;
    QHash<QString, int> differences_in_a_row;
    QHash<QString, qint64> distrusted_until; // ms since the epoch
};
