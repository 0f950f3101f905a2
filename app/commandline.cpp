#include "app/commandline.h"

#include <QCoreApplication>
#include <QProcessEnvironment>

#include <cstdio>
#include <vector>

static void print(FILE *stream, const QString &text)
{
    std::fprintf(stream, "%s", text.toLocal8Bit().constData());
    std::fflush(stream);
}

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
// The platform the toolkit is going to start: the -platform argument, else QT_QPA_PLATFORM.
static QString platform_asked(const QStringList &arguments)
{
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--"))
            break;
        if (arguments.at(i) == QLatin1String("-platform") ||
            arguments.at(i) == QLatin1String("--platform"))
            return arguments.at(i + 1);
    }
    return qEnvironmentVariable("QT_QPA_PLATFORM");
}
#endif

// Why the toolkit cannot open a window, or nothing when it can: X11 needs DISPLAY and Wayland
// WAYLAND_DISPLAY; other platforms (offscreen, a framebuffer, VNC) are the toolkit's to judge. A
// platform given as a list of fallbacks ("wayland;xcb") is enough when one of them is.
static QString missing_display(const QStringList &arguments)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const QString platforms = platform_asked(arguments);
    if (platforms.isEmpty())
        return x11 || wayland ? QString()
                              : QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set");
    QStringList missing;
    for (const QString &platform : platforms.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = platform.section(QLatin1Char(':'), 0, 0);
        if (name == QLatin1String("xcb") && !x11)
            missing.append(QStringLiteral("DISPLAY is not set"));
        else if (name.startsWith(QLatin1String("wayland")) && !wayland)
            missing.append(QStringLiteral("WAYLAND_DISPLAY is not set"));
        else
            return QString();
    }
    missing.removeDuplicates();
    return missing.join(QLatin1String(", "));
#else
    Q_UNUSED(arguments);
    return QString();
#endif
}

CommandLine::CommandLine()
    : help_option({QStringLiteral("h"), QStringLiteral("help")},
                  QStringLiteral("Shows this help and exits.")),
      version_option({QStringLiteral("v"), QStringLiteral("version")},
                     QStringLiteral("Shows the version and exits."))
{
    setup_parser();
}

void CommandLine::setup_parser()
{
    parser.setApplicationDescription(
        QStringLiteral("Quillmere IDE, a small, fast editor for Python scripts.\n"
                       "Opens each FILE in a tab of its own; with none, starts with no tab.\n"
                       "Options of the Qt toolkit, such as -platform NAME, also apply."));
    parser.addOption(help_option);
    parser.addOption(version_option);
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("A file to open."),
                                 QStringLiteral("[FILE...]"));
}

std::optional<int> CommandLine::answer_without_window(int argc, char *argv[])
{
    // An application object of the core only, for the program's name in the help; the toolkit
    // may reorder what it is given, so it gets a copy of the argument list.
    int core_argc = argc;
    std::vector<char *> core_argv(argv, argv + argc + 1);
    const QCoreApplication core(core_argc, core_argv.data());
    const QStringList arguments = QCoreApplication::arguments();
    // The toolkit's own options are unknown here; they are left to the application object, and
    // unknown options are told once it has taken its own.
    parser.parse(arguments);
    if (parser.isSet(help_option)) {
        print(stdout, parser.helpText());
        return 0;
    }
    if (parser.isSet(version_option)) {
        print(stdout, QStringLiteral("Quillmere IDE %1\n").arg(QStringLiteral(QUILLMERE_VERSION)));
        return 0;
    }
    const QString missing = missing_display(arguments);
    if (!missing.isEmpty()) {
        print(stderr, QStringLiteral("%1: no display to open the window on (%2)\n")
                          .arg(QCoreApplication::applicationName(), missing));
        return 1;
    }
    return std::nullopt;
}

std::optional<QStringList> CommandLine::files(const QStringList &arguments)
{
    if (!parser.parse(arguments)) {
        print(stderr, QStringLiteral("%1: %2 (%1 --help lists the options)\n")
                          .arg(QCoreApplication::applicationName(), parser.errorText()));
        return std::nullopt;
    }
    return parser.positionalArguments();
}
