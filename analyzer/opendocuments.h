#pragma once

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <functional>

// The documents one language server has open, as the protocol has a client keep them: a text
// handed over opens its document the first time (version 1, "didOpen") and changes it whole
// after that (the next version, "didChange"); close() closes it ("didClose"). A document stays
// open only while its text comes with every question (see keeps_open()): any other file asked
// about is closed again once answered, so that the language server reads its later edits from
// disk, as it does for every module it imports. The notifications go out through `notify`.
class OpenDocuments
{
public:
    using Notify = std::function<void(const QString &method, const QJsonObject &params)>;
    explicit OpenDocuments(Notify notify = {}) : notify(std::move(notify)) {}

    // Hands `text` over as the document at `path`.
    void hand_over(const QString &path, const QString &text);
    void close(const QString &path);
    // Closes the document at `path` after its answer, unless its text comes with every question:
    // the editor's own file, and a text handed over ahead of its question (`prepared`).
    void answered(const QString &path, bool prepared);
    static bool keeps_open(const QString &path, bool prepared);

    bool is_open(const QString &path) const { return versions.contains(path); }
    int version(const QString &path) const { return versions.value(path); }
    QSet<QString> paths() const;

private:
    Notify notify;
    QHash<QString, int> versions;
};
