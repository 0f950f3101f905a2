#pragma once

#include <QLoggingCategory>

// The diagnostics pass's logging category. It shows warnings by default; to see each pass start,
// what it waited for, how long it took and how it ended, and the texts handed over ahead:
//   QT_LOGGING_RULES="quillmere.diagnostics.debug=true"
Q_DECLARE_LOGGING_CATEGORY(diagnostics_log)
