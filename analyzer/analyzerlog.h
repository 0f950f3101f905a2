#pragma once

#include <QLoggingCategory>

// The warm analyzer's logging categories. Only warnings are shown by default; to see what the
// service and the launcher do, e.g.
//   QT_LOGGING_RULES="quillmere.analyzer.*.debug=true"
// The service started by a launcher writes its log to "service.log" in its runtime folder.
Q_DECLARE_LOGGING_CATEGORY(service_log)
Q_DECLARE_LOGGING_CATEGORY(launcher_log)
