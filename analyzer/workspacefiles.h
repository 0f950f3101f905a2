#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <utility>

// What the analysis of files in one working directory may read, as the pinned Pyright would find
// it, recorded so that two looks can be compared:
// - the configuration files (pyrightconfig.json, pyproject.toml) of the root and of every folder
//   above it, by content;
// - the search roots: the root, the configured project root, `extraPaths` and `stubPath`, and
//   the interpreter's search paths and site-packages (given, see interpreter_search_paths());
//   of each, the entries that can name a module (sources, stubs, compiled modules, .pth files,
//   folders), whether it exists or not;
// - the modules the analysed files import, followed from module to module within the user's own
//   roots (not into the interpreter's paths), by content, and the package folders on the way, by
//   their entries.
// Only what the analysed files can reach is looked at, never the whole tree below the root, so a
// home folder of many thousands of entries is cheap. Everything once reached stays recorded.
// When more than `limit` modules and folders are reached, the record is incomplete and useless.
class WorkspaceFiles
{
public:
    static constexpr int limit = 20000;
    static constexpr qint64 max_module_bytes = qint64(16) * 1024 * 1024;

    WorkspaceFiles() = default;
    WorkspaceFiles(const QString &root, const QStringList &interpreter_paths);

    // The interpreter's search paths, its site-packages folders and the user's, whether they
    // exist or not, as the Python on the search path tells them when run in `root`.
    static QStringList interpreter_search_paths(const QString &root);

    // Records what `file`, whose text is `text`, imports, and what those modules import in turn.
    // The file itself is a document whose text comes with each analysis: whether it exists is
    // left out of the record.
    void follow(const QString &file, const QByteArray &text);

    bool complete() const { return reached <= limit; }
    // The folder of the configuration the command line uses (found here or above), or else the
    // root: the workspace a language server must be given to read the same configuration, since
    // it looks for one only in its workspace folder.
    QString project_root() const { return project_folder; }

    // One import statement: `level` leading dots, the module, and the names imported from it
    // (each of which may be a submodule).
    struct Import
    {
        int level = 0;
        QString module;
        QStringList names;
    };

    struct Changes
    {
        QStringList changed;   // modules below the root whose content changed: can be announced
        QStringList elsewhere; // modules whose content changed, reached outside the plain root
        bool added_or_removed = false; // an entry that can name a module appeared or went
        bool configuration = false;    // a configuration file changed, appeared or went
        bool needs_new_server() const
        {
            return added_or_removed || configuration || !elsewhere.isEmpty();
        }
    };
    // Looks at everything recorded again: what changed since the last look, which this one
    // replaces. What changed modules import now is recorded too.
    Changes refresh();

private:
    void add_search_roots(const QStringList &interpreter_paths);
    void follow_pending();
    void follow_import(const QString &importer_folder, const Import &import);
    QStringList entries_of(const QString &folder) const;
    void watch_folder(const QString &folder);
    void watch_module(const QString &path);
    bool announceable(const QString &path) const;

    QString root;
    QString canonical_root;
    QString project_folder;
    QStringList user_roots;                    // root, project root, extraPaths, stubPath: followed
    QStringList interpreter_roots;             // watched by their entries only
    QHash<QString, QByteArray> configurations; // path → content hash ("" when absent)
    QHash<QString, QStringList> folders;       // path → entries that can name a module
    QHash<QString, QByteArray> modules;        // path → content hash ("" when unreadable)
    QSet<QString> documents;                   // the analysed files
    QList<std::pair<QString, QList<Import>>> pending; // imports of a folder's module, to follow
    int reached = 0;
};
