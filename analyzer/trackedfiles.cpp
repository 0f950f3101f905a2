#include "analyzer/trackedfiles.h"

#include "analyzer/tomldocument.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#ifdef Q_OS_WIN
static constexpr Qt::CaseSensitivity path_case = Qt::CaseInsensitive;
#else
static constexpr Qt::CaseSensitivity path_case = Qt::CaseSensitive;
#endif

// Pyright's exclusions where the configuration names none.
static const char *const pyright_exclusions[] = {"**/node_modules", "**/__pycache__", "**/.*"};

// The files whose presence makes a folder a virtual environment's, which Pyright leaves out of
// what it tracks when the configuration names no exclusions.
static const char *const environment_markers[] = {"bin/activate", "Scripts/activate", "pyvenv.cfg",
                                                  "conda-meta"};

// `json` with its comments and the commas before a closing bracket taken out, as Pyright's JSON
// reader allows them. Strings are copied as they are.
static QByteArray without_comments(const QByteArray &json)
{
    QByteArray plain;
    plain.reserve(json.size());
    for (qsizetype at = 0; at < json.size(); ++at) {
        const char c = json.at(at);
        if (c == '"') { // a string, to its closing quote
            const qsizetype start = at;
            for (++at; at < json.size() && json.at(at) != '"'; ++at)
                at += json.at(at) == '\\' ? 1 : 0;
            plain += json.mid(start, at - start + 1);
        } else if (c == '/' && json.mid(at, 2) == "//") {
            while (at < json.size() && json.at(at) != '\n')
                ++at;
            plain += '\n';
        } else if (c == '/' && json.mid(at, 2) == "/*") {
            const qsizetype end = json.indexOf("*/", at + 2);
            at = end < 0 ? json.size() : end + 1;
            plain += ' ';
        } else {
            plain += c;
        }
    }
    // A comma followed only by white space before ] or } (comments are gone by now).
    QByteArray result;
    result.reserve(plain.size());
    bool in_string = false;
    for (qsizetype at = 0; at < plain.size(); ++at) {
        const char c = plain.at(at);
        if (in_string) {
            result += c;
            if (c == '\\' && at + 1 < plain.size())
                result += plain.at(++at);
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        if (c == ',') {
            qsizetype next = at + 1;
            while (next < plain.size() && QChar::isSpace(uchar(plain.at(next))))
                ++next;
            if (next < plain.size() && (plain.at(next) == ']' || plain.at(next) == '}'))
                continue;
        }
        result += c;
    }
    return result;
}

// The settings object of a configuration file, or nullopt when it cannot be read as Pyright reads
// it. A pyproject.toml without Pyright's table gives an empty object, unless Pyright would read a
// configuration above it instead.
static std::optional<QJsonObject> settings_of(const QString &path, const QByteArray &content,
                                              bool configuration_above)
{
    if (path.endsWith(QLatin1String(".toml"))) {
        const std::optional<TomlDocument> document = TomlDocument::read(content);
        if (!document || (configuration_above && !document->has_table({QStringLiteral("tool"),
                                                                       QStringLiteral("pyright")})))
            return std::nullopt;
        QJsonObject settings;
        for (const char *key : {"include", "exclude", "extends"}) {
            const QJsonValue value = document->value(
                {QStringLiteral("tool"), QStringLiteral("pyright"), QLatin1String(key)});
            if (!value.isUndefined())
                settings.insert(QLatin1String(key), value);
        }
        return settings;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(without_comments(content), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

TrackedFiles::TrackedFiles(QString project_root) : root(std::move(project_root))
{
    include.append(entry_of(root, QStringLiteral(".")));
    for (const char *exclusion : pyright_exclusions)
        exclude.append(entry_of(root, QLatin1String(exclusion)));
}

TrackedFiles TrackedFiles::unknown(const QString &project_root)
{
    TrackedFiles none(project_root);
    none.is_known = false;
    return none;
}

// The entries of a list as Pyright takes them in: the strings that are relative paths (others it
// leaves out, with an error); nullopt when the value is not a list (Pyright keeps its default).
static std::optional<QStringList> entries_of(const QJsonValue &list)
{
    if (!list.isArray())
        return std::nullopt;
    QStringList entries;
    for (const QJsonValue entry : list.toArray()) {
        if (entry.isString() && !QDir::isAbsolutePath(entry.toString()))
            entries.append(entry.toString());
    }
    return entries;
}

TrackedFiles TrackedFiles::of_configuration(const QString &project_root, const QString &path,
                                            const QByteArray &content, bool configuration_above)
{
    const std::optional<QJsonObject> settings = settings_of(path, content, configuration_above);
    // Settings taken from another file are that file's to tell.
    if (!settings || settings->contains(QLatin1String("extends")))
        return unknown(project_root);
    TrackedFiles tracked(project_root);
    const std::optional<QStringList> included =
        entries_of(settings->value(QLatin1String("include")));
    if (included && !included->isEmpty()) {
        tracked.include.clear();
        for (const QString &entry : *included)
            tracked.include.append(entry_of(project_root, entry));
    }
    const std::optional<QStringList> excluded =
        entries_of(settings->value(QLatin1String("exclude")));
    if (excluded && !excluded->isEmpty()) {
        tracked.exclude.clear();
        for (const QString &entry : *excluded)
            tracked.exclude.append(entry_of(project_root, entry));
        tracked.pyright_excludes = false;
    }
    return tracked;
}

// Pyright's reading of an entry: the path below `root`, where "**" stands for any number of
// folders, and "*" and "?" for any characters, and any one character, of one name; it names that
// path and everything below it.
TrackedFiles::Entry TrackedFiles::entry_of(const QString &root, const QString &relative)
{
    const QStringList names =
        QDir::cleanPath(root + QLatin1Char('/') + relative).split(QLatin1Char('/'));
    QString pattern = QRegularExpression::escape(names.first()); // "" or a drive
    QString wildcard_root = names.first();
    bool wild = false;
    for (qsizetype i = 1; i < names.size(); ++i) {
        const QString &name = names.at(i);
        if (name == QLatin1String("**")) {
            pattern += QStringLiteral("(/[^/][^/]*)*?");
            wild = true;
            continue;
        }
        pattern += QLatin1Char('/');
        for (const QChar c : name) {
            if (c == QLatin1Char('*'))
                pattern += QStringLiteral("[^/]*");
            else if (c == QLatin1Char('?'))
                pattern += QStringLiteral("[^/]");
            else
                pattern += QRegularExpression::escape(QString(c));
        }
        wild = wild || name.contains(QLatin1Char('*')) || name.contains(QLatin1Char('?'));
        if (!wild)
            wildcard_root += QLatin1Char('/') + name;
    }
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (path_case == Qt::CaseInsensitive)
        options |= QRegularExpression::CaseInsensitiveOption;
    return {wildcard_root.isEmpty() ? QStringLiteral("/") : wildcard_root,
            QRegularExpression(QStringLiteral("^(%1)($|/)").arg(pattern), options)};
}

static bool below(const QString &folder, const QString &path)
{
    if (path.compare(folder, path_case) == 0)
        return true;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix, path_case);
}

bool TrackedFiles::in_a_virtual_environment(const QString &path) const
{
    for (QString folder = QFileInfo(path).path(); below(root, folder);
         folder = QFileInfo(folder).path()) {
        for (const char *marker : environment_markers) {
            if (QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(marker)))
                return true;
        }
        if (folder.compare(root, path_case) == 0)
            break;
    }
    return false;
}

bool TrackedFiles::tracks(const QString &path) const
{
    const auto matches = [&path](const Entry &entry) {
        return entry.pattern.match(path).hasMatch();
    };
    if (!(path.endsWith(QLatin1String(".py")) || path.endsWith(QLatin1String(".pyi"))) ||
        std::none_of(include.cbegin(), include.cend(), matches) ||
        std::any_of(exclude.cbegin(), exclude.cend(), matches))
        return false;
    return !pyright_excludes || !in_a_virtual_environment(path);
}

bool TrackedFiles::takes(const QString &path, Change change) const
{
    if (!is_known)
        return false;
    const QString clean = QDir::cleanPath(path);
    if (change == Change::Presence)
        return tracks(clean);
    // An edit is looked at where Pyright watches: in the folders that "include" names, for a module
    // it tracks or has read. (One it has neither tracked nor read is of no account.)
    return std::any_of(include.cbegin(), include.cend(),
                       [&clean](const Entry &entry) { return below(entry.wildcard_root, clean); });
}
