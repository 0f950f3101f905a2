#pragma once

#include <QHash>
#include <QString>

// Whether a relative import may reach above a project root: from a module of the root, or from a
// text handed to the language server. A "from" followed by more dots than lead back up to the
// root, as Python's tokenizer reads them (blanks and line continuations between them or none),
// counts wherever it stands (in a string or a comment too), so that nothing that climbs is
// missed. The root's modules are every .py and .pyi file below it, in hidden folders and through
// symbolic links too; each is read again only when its size or times changed, or while they are
// recent. A root with more modules than max_modules, or one that cannot be looked through, counts
// as one whose imports may climb.
class ClimbingImports
{
public:
    static constexpr int max_modules = 5000;

    ClimbingImports() = default;
    explicit ClimbingImports(const QString &project_root);

    // Whether `text`, of a module `depth` folders below the root (0: in the root itself), has a
    // relative import that reaches above the root.
    static bool climbs(const QString &text, int depth);

    // A text at `path` handed to the language server; once one climbs, imports may climb.
    void note_text(const QString &path, const QString &text);
    // Looks at the root's modules again.
    bool may_climb();

private:
    // How many folders below the root `path` is, or -1 when it is not below it.
    int depth_of(const QString &path) const;

    struct Module
    {
        qint64 size = -1;
        qint64 modified_ms = 0;
        qint64 changed_ms = 0;
        bool climbs = false;
    };
    QString root;
    bool text_climbs = false;
    QHash<QString, Module> modules;
};
