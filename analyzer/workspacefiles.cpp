#include "analyzer/workspacefiles.h"

#include "analyzer/regularfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

static const QStringList configuration_names = {QStringLiteral("pyrightconfig.json"),
                                                QStringLiteral("pyproject.toml")};

// `toml` with its escapes of code points (\uXXXX, \UXXXXXXXX) written out, as TOML reads a
// quoted key ([tool."\u0070yright"] is [tool.pyright]). An escaped backslash before a "u" is taken
// for an escape too: the worst that does is find a name that is not there.
static QString with_escapes_read(const QByteArray &toml)
{
    static const QRegularExpression escape(
        QStringLiteral("\\\\(?:u([0-9A-Fa-f]{4})|U([0-9A-Fa-f]{8}))"));
    const QString text = QString::fromUtf8(toml);
    QString read;
    qsizetype done = 0;
    for (auto it = escape.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch found = it.next();
        const char32_t code_point = found.captured(1).isEmpty()
                                        ? found.captured(2).toUInt(nullptr, 16)
                                        : found.captured(1).toUInt(nullptr, 16);
        read.append(QStringView(text).mid(done, found.capturedStart() - done));
        read += QString::fromUcs4(&code_point, 1);
        done = found.capturedEnd();
    }
    return read.append(QStringView(text).mid(done));
}

// The content's hash ("" when there is none), and whether the content names Pyright: a
// configuration that may name folders to search (a pyrightconfig.json, a [tool.pyright] table,
// however TOML lets its key be spelt).
static QByteArray content_hash(const QString &path, bool *names_pyright)
{
    const std::optional<QByteArray> content =
        RegularFile::read(path, WorkspaceFiles::max_configuration_bytes);
    if (!content)
        return {};
    if (path.endsWith(QLatin1String(".json")) || content->contains("pyright") ||
        with_escapes_read(*content).contains(QLatin1String("pyright")))
        *names_pyright = true;
    return QCryptographicHash::hash(*content, QCryptographicHash::Sha1);
}

// What the language server follows by the configuration file at `path` (none: Pyright's defaults).
static TrackedFiles tracked_files_of(const QString &path, const QString &project_root,
                                     const QHash<QString, QByteArray> &configurations)
{
    if (path.isEmpty())
        return TrackedFiles(project_root);
    const std::optional<QByteArray> content =
        RegularFile::read(path, WorkspaceFiles::max_configuration_bytes);
    if (!content)
        return TrackedFiles::unknown(project_root);
    // Another configuration file in a folder above this one's.
    const QString folder = QFileInfo(path).absolutePath();
    const auto above = [&](const QString &other) {
        const QString other_folder = QFileInfo(other).absolutePath();
        const QString prefix = other_folder.endsWith(QLatin1Char('/'))
                                   ? other_folder
                                   : other_folder + QLatin1Char('/');
        return !configurations.value(other).isEmpty() && other_folder != folder &&
               folder.startsWith(prefix);
    };
    const bool configuration_above =
        std::any_of(configurations.keyBegin(), configurations.keyEnd(), above);
    return TrackedFiles::of_configuration(project_root, path, *content, configuration_above);
}

WorkspaceFiles::WorkspaceFiles(const QString &root_folder) : root(QDir(root_folder).absolutePath())
{
    for (QDir folder(root);;) { // every configuration file here and above
        for (const QString &name : configuration_names)
            configurations.insert(folder.filePath(name),
                                  content_hash(folder.filePath(name), &names_pyright));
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
    project_folder = configuration.isEmpty() ? root : QFileInfo(configuration).absolutePath();
    tracked = tracked_files_of(configuration, project_folder, configurations);
}

bool WorkspaceFiles::refresh_configuration()
{
    bool changed = false;
    names_pyright = false;
    for (auto it = configurations.begin(); it != configurations.end(); ++it) {
        const QByteArray now = content_hash(it.key(), &names_pyright);
        changed |= now != it.value();
        it.value() = now;
    }
    return changed;
}
