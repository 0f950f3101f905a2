#pragma once

#include <QtGlobal>

namespace ProcessState {

// Whether the process `pid` has ended (or never was). A process of another user that runs still
// counts as running.
bool is_gone(qint64 pid);

} // namespace ProcessState
