#pragma once

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>

// The modules of a project that Pyright's language server follows: those its configuration's
// "include" and "exclude" name (pyrightconfig.json, or pyproject.toml's [tool.pyright]), read as
// Pyright reads them, and so which changes of the project's modules it takes in when it is told of
// them.
//
// Pyright watches the folders "include" names (the part of each entry before its first wildcard)
// and nothing else of the project. A module edited there is taken in when it is one of the files
// it tracks or one it has read (an import); an edit elsewhere is never looked at. A module created
// or removed is taken in only where it is tracked: it matches an "include" entry and no "exclude"
// entry (without an "exclude" of the configuration's own, Pyright's: node_modules, __pycache__,
// names that start with a dot, and the folders of virtual environments). Entries are relative to
// the project root, "**" any number of folders, "*" and "?" any characters of one name.
//
// A configuration that cannot be read as Pyright would read it (JSON with comments and trailing
// commas, TOML), or that takes its settings from another ("extends"), is not known: then no change
// is taken as followed, and the caller needs a new language server for every one.
class TrackedFiles
{
public:
    enum class Change {
        Content, // a module edited
        Presence // a module created or removed
    };

    // Pyright's defaults: the whole project root, with Pyright's own exclusions.
    explicit TrackedFiles(QString project_root = QString());
    // As the configuration file at `path`, holding `content`, sets them. A pyproject.toml without
    // Pyright's table is passed over by Pyright for a configuration above it, when there is one
    // (`configuration_above`): what that one sets is not known here.
    static TrackedFiles of_configuration(const QString &project_root, const QString &path,
                                         const QByteArray &content,
                                         bool configuration_above = false);
    // Nothing known of what the language server follows.
    static TrackedFiles unknown(const QString &project_root);

    const QString &project_root() const { return root; }
    bool known() const { return is_known; }
    // Whether the language server, told of `change` of the module at `path` (an absolute path in
    // Qt's form), takes it in.
    bool takes(const QString &path, Change change) const;

private:
    struct Entry
    {
        QString wildcard_root; // the folders before the entry's first wildcard
        QRegularExpression pattern;
    };
    static Entry entry_of(const QString &root, const QString &relative);
    bool tracks(const QString &path) const;
    bool in_a_virtual_environment(const QString &path) const;

    QString root;
    bool is_known = true;
    QList<Entry> include;
    QList<Entry> exclude;
    bool pyright_excludes = true; // no "exclude" of the configuration's own
};
