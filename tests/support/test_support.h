// Shared test fixtures: temporary folders, environment overrides, stand-in tools on PATH.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::testing {

// A fresh folder under the temporary folder, removed with its content on destruction.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const;  // path/name

 private:
  std::string path_;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class scopedEnv {
 public:
  scopedEnv(std::string name, const std::string& value);
  ~scopedEnv();
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// Path of a file in tests/fixtures, usable by this build's programs.
std::string fixturePath(const std::string& name);

// Whether the test runs under Wine rather than on Windows (false elsewhere).
bool underWine();

// Whether `id` is a version 4 UUID in lower-case text form (8-4-4-4-12 hexadecimal digits, variant 10xx).
bool isUUIDv4(const std::string& id);

// sc.exe's exit code for a service that is not installed, as this system hands it on: Linux keeps
// only the low 8 bits of an exit code.
#ifdef _WIN32
inline constexpr unsigned kNotInstalledExit = 1060;
#else
inline constexpr unsigned kNotInstalledExit = 1060 & 0xFF;
#endif

// The system's number for the calling thread (a thread id on Windows, a task id elsewhere).
std::uint64_t systemThreadNumber();
// Whether the thread with that number has ended; waits up to `within` for it to.
bool threadEnded(std::uint64_t number, std::chrono::milliseconds within);

// Programs named without a folder are taken from `folder` while this lives (the command runner's
// test seam), then from where they were before.
class scopedToolFolder {
 public:
  explicit scopedToolFolder(const std::string& folder);
  ~scopedToolFolder();
  scopedToolFolder(const scopedToolFolder&) = delete;
  scopedToolFolder& operator=(const scopedToolFolder&) = delete;

 private:
  std::string old_;
};

// A folder of stand-in tools: where this program takes every tool from, first on PATH for the programs
// it starts, with FAKE_TOOL_DIR pointing at it.
class fakeTools {
 public:
  fakeTools();
  // Installs the stand-in as `name` ("sc.exe", "powershell", ...; ".exe" added on Windows).
  void install(const std::string& name);
  // The script the stand-in acts out for `name`, or for `name` called with first argument `verb`.
  void script(const std::string& name, const std::string& lines, const std::string& verb = "");
  // Arguments of every call recorded so far (program name excluded).
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  // Windows: every call's command line as written, one a line; empty elsewhere.
  std::vector<std::string> commandLines(const std::string& name) const;
  const std::string& dir() const { return dir_.path(); }

 private:
  static std::string key(const std::string& name);
  tempDir dir_;
  scopedEnv path_;
  scopedEnv toolDir_;
  scopedToolFolder tools_;
};

// Waits (bounded) for a condition another thread makes true; fails the test when it never does.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "condition never became true";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kelvo::testing
