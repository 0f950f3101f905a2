#pragma once

#include <QtGlobal>

// What the IDE's diagnostics pass and the warm analyzer (a program of its own, analyzer/) must
// agree on, kept in one place. The IDE runs the analyzer as "ANALYZER temp_analysis.py
// --outputjson" in the working directory and reads the report on its standard output; it hands
// texts over ahead of its passes ("ANALYZER --prepare temp_analysis.py --client PID", the text on
// standard input) and has a language server made ready ("ANALYZER --warm-up --client PID"). The
// analyzer's launcher asks its service over a local socket, one line of JSON a request, with the
// fields below, and is answered one JSON object. docs/analyzer.md tells the whole of it.
namespace AnalysisProtocol {

// The file the IDE's passes write the editor's text to, in the working directory.
inline constexpr char scratch_file[] = "temp_analysis.py";

// The analyzer program's arguments.
namespace Option {
inline constexpr char report[] = "--outputjson";
inline constexpr char warm_up[] = "--warm-up";
inline constexpr char prepare[] = "--prepare";
inline constexpr char client[] = "--client";
} // namespace Option

// The largest text, in bytes of UTF-8, that the warm analyzer's service analyses itself: a larger
// one is the command line's, and is not handed over ahead.
inline constexpr qint64 max_text_bytes = qint64(8) * 1024 * 1024;

// How long each side waits for the other. The IDE gives a pass this long before it abandons it;
// the launcher waits this long for its service before it asks the command line instead (so that a
// pass ends, reported, well within the IDE's bound); the service gives a job this long at most.
inline constexpr int pass_time_limit_ms = 60 * 1000;
inline constexpr int service_answer_ms = 30 * 1000;
inline constexpr int job_time_limit_ms = 60 * 1000;

// A line that the warm analyzer writes on its standard error for the user to see (its service
// cannot run a language server, say) starts with this; the rest of the line says what.
inline constexpr char notice_prefix[] = "quillmere-analyzer: ";

// The fields of a request to the service.
namespace Request {
inline constexpr char stop[] = "stop";
inline constexpr char status[] = "status";
inline constexpr char warm_up[] = "warm_up";
inline constexpr char if_needed[] = "if_needed";
inline constexpr char prepare[] = "prepare";
inline constexpr char root[] = "root";
inline constexpr char file[] = "file";
inline constexpr char text[] = "text";
inline constexpr char environment[] = "environment";
inline constexpr char process_environment[] = "process_environment";
inline constexpr char client_pid[] = "client_pid";
} // namespace Request

// The fields of the service's answers other than a report.
namespace Answer {
inline constexpr char cold[] = "cold";     // no language server is ready: ask the command line
inline constexpr char notice[] = "notice"; // with "cold": what the user should be told, once
inline constexpr char error[] = "error";
inline constexpr char queued[] = "queued";
inline constexpr char stopped[] = "stopped";
} // namespace Answer

} // namespace AnalysisProtocol
