// The append-only diagnostic log, <data directory>/logs/tray.log.
#pragma once

#include <string>

#include "foundation/format.h"

namespace kelvo {

// Path of tray.log for the current environment.
std::string logFilePath();

// Appends "<local time>  <message>\n" with one write; never fails towards the caller.
void logLine(const std::string& message);

// The same line appended to `file` instead. A file that cannot be written as appendToFile requires
// (a link, a FIFO, a second name, another account's file) is left alone: the line and the reason go
// to standard error.
void logLineTo(const std::string& file, const std::string& message);

template <class... Args>
void logDebug(std::string_view format, const Args&... args) {
  logLine(formatText(format, args...));
}

}  // namespace kelvo
