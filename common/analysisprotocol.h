#pragma once

// What the IDE's diagnostics pass and the warm analyzer (a program of its own) both rely on, kept
// in one place: the IDE runs the analyzer as "ANALYZER temp_analysis.py --outputjson" and reads its
// report from standard output, and hands texts over ahead of its passes.
#include <QtGlobal>

namespace AnalysisProtocol {

// The largest text, in bytes of UTF-8, that the warm analyzer's service analyses itself; a larger
// one is the command line's.
inline constexpr qint64 max_text_bytes = qint64(8) * 1024 * 1024;

// A line that the warm analyzer writes on its standard error for the user to see (its service
// cannot run a language server, say) starts with this; the rest of the line says what.
inline constexpr char notice_prefix[] = "quillmere-analyzer: ";

} // namespace AnalysisProtocol
