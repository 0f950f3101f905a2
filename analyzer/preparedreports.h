#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The reports of texts analysed ahead of their question, the newest first: a few, for an editor
// whose tabs take turns, or whose text goes back to what it was.
//
// A report is kept for a language server (its key: root and environment), a file and the very
// text analysed, with the generation of that server's workspace when the analysis looked at it.
// find() gives the kept report of exactly that key, file and text; whether it still holds (the
// workspace still has that generation) is for the caller to judge. keep() puts a report first,
// in place of one for the same text, and lets the oldest go beyond `capacity`.
class PreparedReports
{
public:
    struct Report
    {
        QString key;
        QString file;
        QString text;
        QByteArray report;
        int generation = 0;
    };
    static constexpr int capacity = 4;

    const Report *find(const QString &key, const QString &file, const QString &text) const;
    void keep(Report report);
    int size() const { return int(reports.size()); }

private:
    QList<Report> reports;
};
