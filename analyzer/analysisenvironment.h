#pragma once

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>

// What in a caller's environment decides the language server's answers: the variables that
// choose the interpreter and what it answers (see decides()), as a launcher sends them with each
// request. Two callers get the same language server only when their environments agree on all of
// them and on the interpreter they resolve. (What the interpreter finds on disk, the files by
// which a version manager's shim picks it among them, is for the read record: see ReadRecord.)
namespace AnalysisEnvironment {

// Whether the variable `name` may change which interpreter answers, or what it answers: the
// program search path; the home folders (the user's site-packages, a version manager's global
// choice); an activated virtual environment; Python's own variables (PYTHONPATH, PYTHONHOME,
// PYTHONUSERBASE, ...); and those of conda and of the version managers whose shims choose the
// interpreter (pyenv's PYENV_VERSION, asdf's, mise's, the Windows launcher's PY_PYTHON); and
// those by which Pyright chooses the language of its messages (VSCODE_NLS_CONFIG, LC_ALL,
// LC_MESSAGES, LANG, LANGUAGE).
bool decides(const QString &name);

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
