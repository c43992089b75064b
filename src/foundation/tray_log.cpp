// The append-only diagnostic log, <data directory>/logs/tray.log.
#include "foundation/tray_log.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "foundation/host.h"

namespace kelvo {

namespace {
std::string logDirectory() { return joinPath(dataDirectory(), "logs"); }

// "2025-03-01 14:05:09.042": local time, milliseconds cut rather than rounded.
std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = floor<seconds>(now);
  auto ms = duration_cast<milliseconds>(now - secs).count();
  std::tm tm = localTime(system_clock::to_time_t(secs));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}
}  // namespace

std::string logFilePath() { return joinPath(logDirectory(), "tray.log"); }

void logLine(const std::string& message) {
  std::error_code ec;
  std::filesystem::create_directories(fsPath(logDirectory()), ec);  // a failure shows up as an unopenable file
  logLineTo(logFilePath(), message);
}

void logLineTo(const std::string& file, const std::string& message) {
  std::string line = timestamp() + "  " + message + "\n";
  // Appends from several threads of this process go one at a time: not every file system (Wine's
  // among them) makes an append atomic, and two racing appends could land on the same offset.
  static std::mutex appendMu;
  std::lock_guard lock(appendMu);
  if (Status appended = appendToFile(file, line); !appended) {
    std::fputs(("log not written: " + appended.error().text() + "\n" + line).c_str(), stderr);
  }
}

}  // namespace kelvo
