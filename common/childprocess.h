#pragma once

#include <QString>
#include <QStringList>

// Runs a program to completion and captures what it printed.
//
// The program is started directly (no shell, the arguments passed as they are) in the current
// working directory, with the environment and the standard input of this process. A name without
// a path is looked up on the program search path only. The call waits, without a time limit, for
// the program to end; both outputs come back decoded in the locale's encoding with CR LF and lone
// CR turned into "\n".
//
// However much the program prints, what is kept of each output is bounded by `Limit`: when an
// output is longer, its beginning and its end are kept, cut at line breaks where there are any,
// and what lies between is only counted.
namespace ChildProcess {

struct Limit
{
    qsizetype bytes = -1; // at most this many bytes of each output are kept; -1: all of it
    qsizetype lines = -1; // and at most this many lines; -1: any number
};

// The part of an output that was left out: it stood at `at` in the kept text.
struct Omission
{
    qsizetype at = -1; // -1 when nothing was left out
    qint64 bytes = 0;
    qint64 lines = 0; // line breaks within the part left out
};

struct Result
{
    bool started = false;
    QString error; // why the program could not be started, when !started
    QString standard_output;
    QString standard_error;
    Omission standard_output_omitted;
    Omission standard_error_omitted;
    int exit_code = -1;
    bool undecodable_output = false; // an output held bytes invalid in the locale's encoding
};

Result run(const QString &program, const QStringList &arguments, Limit limit = {});

} // namespace ChildProcess
