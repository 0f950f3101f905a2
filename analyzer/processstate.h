#pragma once

#include <QtGlobal>

namespace ProcessState {

// Whether the process `pid` has ended (or never was). A process of another user that runs still
// counts as running; one that has ended but is not yet collected by its parent (a zombie) counts
// as ended where the system shows the state of processes.
bool is_gone(qint64 pid);

} // namespace ProcessState
