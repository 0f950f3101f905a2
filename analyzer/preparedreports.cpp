/*
 * Keeps a short list of reports, matched by comparing key, file and whole text. keep() drops a
 * match before adding at the front, so no two entries share all three.
 */
#include "analyzer/preparedreports.h"

#include <algorithm>

static bool same_text(const PreparedReports::Report &report, const QString &key,
                      const QString &file, const QString &text)
{
    return report.key == key && report.file == file && report.text == text;
}

const PreparedReports::Report *PreparedReports::find(const QString &key, const QString &file,
                                                     const QString &text) const
{
    const auto kept = std::find_if(reports.cbegin(), reports.cend(), [&](const Report &report) {
        return same_text(report, key, file, text);
    });
    // The pointer leads into the list itself, so it must not be used after the next keep().
    return kept == reports.cend() ? nullptr : &*kept;
}

void PreparedReports::keep(Report report)
{
    // The generation is not compared: a report from another generation replaces the kept one.
    reports.erase(std::remove_if(reports.begin(), reports.end(),
                                 [&report](const Report &kept) {
                                     return same_text(kept, report.key, report.file, report.text);
                                 }),
                  reports.end());
    reports.prepend(std::move(report));
    while (reports.size() > capacity)
        reports.removeLast();
}
