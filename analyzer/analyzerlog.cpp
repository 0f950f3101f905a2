/*
 * Defines both logging categories, silent below warnings unless logging rules differ.
 */
#include "analyzer/analyzerlog.h"

Q_LOGGING_CATEGORY(service_log, "quillmere.analyzer.service", QtWarningMsg)
Q_LOGGING_CATEGORY(launcher_log, "quillmere.analyzer.launcher", QtWarningMsg)
