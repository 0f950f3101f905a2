/*
 * Defines the diagnostics logging category once, for all includers of its declaration.
 */
#include "diagnostics/diagnosticslog.h"

Q_LOGGING_CATEGORY(diagnostics_log, "quillmere.diagnostics", QtWarningMsg)
