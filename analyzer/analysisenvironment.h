#pragma once

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>

// What in a caller's environment decides the language server's answers: the variables that
// choose the interpreter and its search paths (the program search path, an activated virtual or
// conda environment, PYTHONPATH and the like, the home folder that holds the user's
// site-packages), as a launcher sends them with each request. Two callers get the same language
// server only when their environments agree on all of them and on the interpreter they resolve.
namespace AnalysisEnvironment {

// The variables that matter, as this process has them (only those that are set).
QJsonObject of_this_process();

// The environment a language server (and its interpreter probe) runs in for `caller`: this
// process's own, with each variable that matters as the caller has it, or unset where the
// caller has it unset.
QProcessEnvironment for_caller(const QJsonObject &caller);

// A key that differs whenever the answers may: the variables and the interpreter that the
// caller's program search path finds ("python3", else "python"), down to the file it leads to.
QString key(const QJsonObject &caller);

} // namespace AnalysisEnvironment
