#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <optional>

// The IDE's command line: `quillmere [OPTION...] [FILE...]`, each FILE opened in a tab.
//
// `answer_without_window` reads the arguments before the application object exists, so that what
// needs no window is answered without a display: --help and --version print to standard output
// (status 0), and a session with no display to open the window on is told in one line on standard
// error (status 1) instead of the toolkit's abort. It returns nothing when the window is to be
// shown. `files` then reads the FILE arguments from what the application object leaves once it
// has taken the toolkit's own options (-platform, -style, ...); an unknown option is told in one
// line on standard error and gives nothing (the caller ends with status 2).
class CommandLine
{
public:
    CommandLine();

    std::optional<int> answer_without_window(int argc, char *argv[]);
    std::optional<QStringList> files(const QStringList &arguments);

private:
    void setup_parser();

    QCommandLineParser parser;
    QCommandLineOption help_option;
    QCommandLineOption version_option;
};
