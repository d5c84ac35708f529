#pragma once

#include "base/DiagnosticLogger.h"

#include <QString>

// Questions a test asks of the diagnostic log.
namespace calvora::test {

// True when some kept log line ends with the text.
inline bool logContains(const QString &text)
{
    for (const QString &line : DiagnosticLogger::shared().entries()) {
        if (line.endsWith(text)) {
            return true;
        }
    }
    return false;
}

// True when the text stands anywhere in the log.
inline bool logMentions(const QString &text) { return DiagnosticLogger::shared().formattedLog().contains(text); }

} // namespace calvora::test
