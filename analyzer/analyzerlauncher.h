#pragma once

#include <QStringList>

// The warm analyzer's command line. Called like the Pyright command line
// ("LAUNCHER temp_analysis.py --outputjson", in the working directory), it asks the user's
// resident service for the report and prints it. When the service is not running, or has no
// language server ready for this directory, the command line answers this pass and the service
// is started or told afterwards, to warm up for the next one.
// Whenever the service cannot be reached, or fails, or does not answer within
// AnalysisProtocol::service_answer_ms,
// the pinned command line runs instead, so a pass is never worse than the command line.
//
// "--serve [ROOT FILE]" runs the service (and warms it up on FILE in ROOT);
// "--stop" ends a running service; "--status" prints what it has done (exit status 1: none runs);
// "--help" prints how the program is called. What the user should know of the service (it cannot
// run a language server) is told once, on standard error (see AnalysisProtocol::notice_prefix).
// An editor that runs the launcher for its passes also says, without waiting for an answer:
// "--warm-up [--client PID]" when it starts in, or moves to, a working directory, and
// "--prepare FILE [--client PID]", with the text on standard input, shortly after each change,
// so that the pass that follows finds its report made. PID is the editor's process: the service
// ends soon after every such process has.
namespace AnalyzerLauncher {

// How long a launcher that started the service waits for it to listen.
inline constexpr int service_start_timeout_ms = 2000;

int main(const QStringList &arguments);

} // namespace AnalyzerLauncher
