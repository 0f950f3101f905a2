#pragma once

#include <QProcessEnvironment>

// Keeps track of the processes that scripts start, so that none of them outlives the IDE.
//
// Every script runs with `environment`: this process's environment and one variable whose value
// belongs to this process alone. The script's children, their children and daemons they start
// inherit it, as processes inherit their environment, whatever their process group or session.
// `end_all` kills every process that still carries it: the IDE calls it when it ends. A script's
// background child may outlive the script meanwhile, as in a shell.
//
// On Linux the processes are found through /proc. A process started with a cleared environment
// escapes, and so does everything after this process itself was killed (SIGKILL leaves it no
// turn). On Windows each run's job object already ends what a script started when the script
// ends, and `end_all` has nothing to do.
namespace ScriptProcesses {

QProcessEnvironment environment();

// Kills every process started by a script of this process that still runs; returns how many.
int end_all();

} // namespace ScriptProcesses
