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
namespace ChildProcess {

struct Result
{
    bool started = false;
    QString error; // why the program could not be started, when !started
    QString standard_output;
    QString standard_error;
    int exit_code = -1;
    bool undecodable_output = false; // an output held bytes invalid in the locale's encoding
};

Result run(const QString &program, const QStringList &arguments);

} // namespace ChildProcess
