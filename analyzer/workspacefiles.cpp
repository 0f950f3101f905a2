#include "analyzer/workspacefiles.h"

#include "analyzer/regularfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>

static const QStringList configuration_names = {QStringLiteral("pyrightconfig.json"),
                                                QStringLiteral("pyproject.toml")};

static bool is_identifier(QStringView name)
{
    if (name.isEmpty() || name.front().isDigit())
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); });
}

// The entries of `folder` that can name a module or hold modules, sorted, folders marked with a
// trailing "/"; {":absent"} when there is no such folder. Only names that could be folders are
// looked at more closely, so a folder of many thousands of other files costs one listing.
static QStringList module_entries(const QString &folder)
{
    const QDir dir(folder);
    if (!dir.exists())
        return {QStringLiteral(":absent")};
    QStringList entries;
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &name : names) {
        if (name.startsWith(QLatin1Char('.')) || name == QLatin1String("__pycache__"))
            continue;
        static const QRegularExpression module_file(
            QStringLiteral("^[^.]+(\\..*)?\\.(py|pyi|pth|so|pyd)$|^py\\.typed$"));
        const QStringView stem = QStringView(name).left(name.indexOf(QLatin1Char('.')));
        if ((module_file.match(name).hasMatch() && is_identifier(stem)) ||
            name.endsWith(QLatin1String(".pth")) || name.endsWith(QLatin1String(".dist-info")) ||
            name.endsWith(QLatin1String(".egg-info"))) {
            // (a package's version is in the name of its .dist-info folder)
            entries.append(name);
        } else if (is_identifier(name) ||
                   (name.endsWith(QLatin1String("-stubs")) && is_identifier(name.chopped(6)))) {
            if (QFileInfo(dir.filePath(name)).isDir())
                entries.append(name + QLatin1Char('/'));
        }
    }
    entries.sort();
    return entries;
}

static QByteArray content_hash(const QString &path)
{
    const std::optional<QByteArray> content =
        RegularFile::read(path, WorkspaceFiles::max_module_bytes);
    if (!content)
        return {};
    return QCryptographicHash::hash(*content, QCryptographicHash::Sha1);
}

static QList<WorkspaceFiles::Import> imports_of(const QString &text)
{
    static const QRegularExpression plain(QStringLiteral("^[ \\t]*import[ \\t]+([^\\n#;]+)"),
                                          QRegularExpression::MultilineOption);
    static const QRegularExpression from(
        QStringLiteral("^[ \\t]*from[ \\t]+(\\.*)[ \\t]*([\\w.]*)[ \\t]+import[ \\t]*"
                       "(\\([^)]*\\)|[^\\n#;]*)"),
        QRegularExpression::MultilineOption);
    // "a.b as c" → "a.b"
    const auto names_in = [](const QString &list) {
        QStringList names;
        const QStringList parts = list.split(QLatin1Char(','));
        for (const QString &part : parts) {
            const QString name =
                part.trimmed().section(QRegularExpression(QStringLiteral("\\s+")), 0, 0);
            if (!name.isEmpty())
                names.append(name);
        }
        return names;
    };
    QList<WorkspaceFiles::Import> imports;
    for (auto match = plain.globalMatch(text); match.hasNext();) {
        for (const QString &name : names_in(match.next().captured(1)))
            imports.append({0, name, {}});
    }
    for (auto match = from.globalMatch(text); match.hasNext();) {
        const QRegularExpressionMatch found = match.next();
        QString list = found.captured(3);
        list.replace(QRegularExpression(QStringLiteral("[()\\\\\\n]")), QStringLiteral(" "));
        imports.append({int(found.captured(1).size()), found.captured(2), names_in(list)});
    }
    return imports;
}

// The strings of the configuration's `key` (a string or a list of strings), in JSON
// ("key": [...]) or TOML (key = [...]) form.
static QStringList configured_paths(const QString &text, const QString &key)
{
    const QRegularExpression value(
        QStringLiteral("[\"']?%1[\"']?\\s*[:=]\\s*(\\[[^\\]]*\\]|\"[^\"]*\"|'[^']*')").arg(key));
    static const QRegularExpression string(QStringLiteral("\"([^\"]*)\"|'([^']*)'"));
    QStringList paths;
    for (auto match = value.globalMatch(text); match.hasNext();) {
        const QString found = match.next().captured(1);
        for (auto item = string.globalMatch(found); item.hasNext();) {
            const QRegularExpressionMatch one = item.next();
            paths.append(one.captured(1) + one.captured(2));
        }
    }
    return paths;
}

WorkspaceFiles::WorkspaceFiles(const QString &root_folder, const QStringList &interpreter_paths)
    : root(QDir(root_folder).absolutePath()), canonical_root(QDir(root).canonicalPath())
{
    add_search_roots(interpreter_paths);
}

QStringList WorkspaceFiles::interpreter_search_paths(const QString &root)
{
    // The language server and the command line ask "python3", or else "python", the same way.
    static const QString script =
        QStringLiteral("import json, site, sys\n"
                       "paths = sys.path + site.getsitepackages() + [site.getusersitepackages()]\n"
                       "print(json.dumps([p for p in paths if p]))\n");
    for (const QString &program : {QStringLiteral("python3"), QStringLiteral("python")}) {
        QProcess python;
        python.setWorkingDirectory(root);
        python.setStandardErrorFile(QProcess::nullDevice());
        python.start(program, {QStringLiteral("-c"), script});
        if (!python.waitForFinished(10000) || python.exitCode() != 0) {
            python.kill();
            python.waitForFinished();
            continue;
        }
        QStringList paths;
        const QJsonArray found = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
        for (const QJsonValue path : found)
            paths.append(QDir(root).absoluteFilePath(path.toString()));
        paths.removeDuplicates();
        return paths;
    }
    return {};
}

void WorkspaceFiles::add_search_roots(const QStringList &interpreter_paths)
{
    user_roots.append(root);
    for (QDir folder(root);;) { // every configuration file here and above
        for (const QString &name : configuration_names)
            configurations.insert(folder.filePath(name), content_hash(folder.filePath(name)));
        if (!folder.cdUp())
            break;
    }
    // As the command line looks for it: the nearest pyrightconfig.json here or above, else the
    // nearest pyproject.toml; its folder is the project's root.
    QString configuration;
    for (const QString &name : configuration_names) {
        for (QDir folder(root); configuration.isEmpty();) {
            if (QFileInfo(folder.filePath(name)).isFile())
                configuration = folder.filePath(name);
            else if (!folder.cdUp())
                break;
        }
    }
    const QDir project(configuration.isEmpty() ? root : QFileInfo(configuration).absolutePath());
    project_folder = project.absolutePath();
    user_roots.append(project_folder);
    const QString text = QString::fromUtf8(
        RegularFile::read(configuration, max_module_bytes).value_or(QByteArray()));
    QStringList stub_paths = configured_paths(text, QStringLiteral("stubPath"));
    if (stub_paths.isEmpty())
        stub_paths.append(QStringLiteral("typings"));
    for (const QString &extra : configured_paths(text, QStringLiteral("extraPaths")) + stub_paths)
        user_roots.append(QDir::cleanPath(project.absoluteFilePath(extra)));
    const QStringList venv_path = configured_paths(text, QStringLiteral("venvPath"));
    const QStringList venv = configured_paths(text, QStringLiteral("venv"));
    if (!venv_path.isEmpty() && !venv.isEmpty()) {
        const QDir lib(QDir(project.absoluteFilePath(venv_path.first()))
                           .filePath(venv.first() + QStringLiteral("/lib")));
        interpreter_roots.append(lib.absolutePath());
        for (const QString &python : lib.entryList({QStringLiteral("python3*")}, QDir::Dirs))
            interpreter_roots.append(lib.filePath(python + QStringLiteral("/site-packages")));
    }
    user_roots.removeDuplicates();
    interpreter_roots += interpreter_paths;
    interpreter_roots.removeDuplicates();
    for (const QString &folder : user_roots + interpreter_roots)
        watch_folder(folder);
}

// The entries of `folder` that can name a module, but for the analysed documents themselves:
// their text comes with each question, so whether their files exist yet does not matter.
QStringList WorkspaceFiles::entries_of(const QString &folder) const
{
    QStringList entries = module_entries(folder);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [this, &folder](const QString &name) {
                                     return documents.contains(folder + QLatin1Char('/') + name);
                                 }),
                  entries.end());
    return entries;
}

void WorkspaceFiles::follow(const QString &file, const QByteArray &text)
{
    const QFileInfo document(file);
    if (!documents.contains(document.absoluteFilePath())) {
        documents.insert(document.absoluteFilePath());
        // Recorded before the document was known: forget it there.
        auto entries = folders.find(document.absolutePath());
        if (entries != folders.end())
            entries.value().removeAll(document.fileName());
    }
    QList<Import> imports = imports_of(QString::fromUtf8(text));
    imports.append({0, QStringLiteral("__builtins__"), {}}); // read from the root when there
    pending.append({QFileInfo(file).absolutePath(), imports});
    follow_pending();
}

void WorkspaceFiles::follow_pending()
{
    while (!pending.isEmpty() && complete()) {
        const auto [folder, found] = pending.takeFirst();
        for (const Import &one : found)
            follow_import(folder, one);
    }
}

void WorkspaceFiles::follow_import(const QString &importer_folder, const Import &import)
{
    QStringList modules_named;
    if (!import.module.isEmpty())
        modules_named.append(import.module);
    for (const QString &name : import.names) {
        if (name != QLatin1String("*"))
            modules_named.append(import.module.isEmpty() ? name
                                                         : import.module + QLatin1Char('.') + name);
    }
    QStringList starts;
    if (import.level > 0) {
        QDir base(importer_folder);
        for (int up = 1; up < import.level; ++up)
            base.cdUp();
        starts.append(base.absolutePath());
    } else {
        starts = QStringList{importer_folder} + user_roots;
    }
    const int user_starts = int(starts.size());
    if (import.level == 0)
        starts += interpreter_roots;
    for (const QString &dotted : modules_named) {
        const QStringList parts = dotted.split(QLatin1Char('.'), Qt::SkipEmptyParts);
        for (int s = 0; s < starts.size(); ++s) {
            const bool user = s < user_starts;
            QString folder = starts.at(s);
            watch_folder(folder);
            for (int i = 0; i < parts.size(); ++i) {
                const QString base = folder + QLatin1Char('/') + parts.at(i);
                if (user) {
                    for (const char *suffix : {".py", ".pyi"}) {
                        if (QFileInfo(base + QLatin1String(suffix)).isFile())
                            watch_module(base + QLatin1String(suffix));
                    }
                }
                if (i == 0 && QFileInfo(base + QLatin1String("-stubs")).isDir())
                    watch_folder(base + QLatin1String("-stubs"));
                if (!QFileInfo(base).isDir())
                    break;
                watch_folder(base);
                if (user) {
                    for (const char *init : {"/__init__.py", "/__init__.pyi"}) {
                        if (QFileInfo(base + QLatin1String(init)).isFile())
                            watch_module(base + QLatin1String(init));
                    }
                }
                folder = base;
            }
        }
    }
}

void WorkspaceFiles::watch_folder(const QString &folder)
{
    if (folders.contains(folder) || !complete())
        return;
    ++reached;
    folders.insert(folder, entries_of(folder));
}

void WorkspaceFiles::watch_module(const QString &path)
{
    if (modules.contains(path) || !complete())
        return;
    ++reached;
    const std::optional<QByteArray> content = RegularFile::read(path, max_module_bytes);
    const QByteArray hash =
        content ? QCryptographicHash::hash(*content, QCryptographicHash::Sha1) : QByteArray();
    modules.insert(path, hash);
    if (content)
        pending.append({QFileInfo(path).absolutePath(), imports_of(QString::fromUtf8(*content))});
}

bool WorkspaceFiles::announceable(const QString &path) const
{
    if (!path.startsWith(root + QLatin1Char('/')))
        return false;
    const QString relative = path.mid(root.size() + 1);
    const QStringList parts = relative.split(QLatin1Char('/'));
    const bool plain = std::none_of(parts.cbegin(), parts.cend(), [](const QString &part) {
        return part.startsWith(QLatin1Char('.')) || part == QLatin1String("node_modules") ||
               part == QLatin1String("__pycache__");
    });
    // Through no symbolic link: the language server knows the module by its plain path.
    return plain &&
           QFileInfo(path).canonicalFilePath() == canonical_root + QLatin1Char('/') + relative;
}

WorkspaceFiles::Changes WorkspaceFiles::refresh()
{
    Changes changes;
    for (auto it = configurations.begin(); it != configurations.end(); ++it) {
        const QByteArray now = content_hash(it.key());
        changes.configuration |= now != it.value();
        it.value() = now;
    }
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        QStringList now = entries_of(it.key());
        changes.added_or_removed |= now != it.value();
        it.value() = std::move(now);
    }
    QStringList changed_modules;
    for (auto it = modules.begin(); it != modules.end(); ++it) {
        const QByteArray now = content_hash(it.key());
        if (now == it.value())
            continue;
        const bool gone_or_back = now.isEmpty() || it.value().isEmpty();
        it.value() = now;
        changed_modules.append(it.key());
        if (gone_or_back) {
            changes.added_or_removed = true;
            continue;
        }
        (announceable(it.key()) ? changes.changed : changes.elsewhere).append(it.key());
    }
    // What the changed modules import now is reached too.
    for (const QString &path : changed_modules) {
        modules.remove(path);
        --reached;
        watch_module(path);
    }
    follow_pending();
    changes.changed.sort();
    changes.elsewhere.sort();
    return changes;
}
