// Tests for the tray log: line shape, folder creation, unopenable file, what is planted at its name.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "foundation/host.h"
#include "foundation/tray_log.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kelvo {
namespace {

using testing::readFile;
using testing::scopedEnv;
using testing::tempDir;

// The temporary folder starts without KelvoBackup or logs, so the first call has to create both
// before it can write; the second call has to append.
TEST(TrayLog, CreatesFoldersAndWritesLinesInOrder) {
  tempDir dir;
  // ProgramData has to point into the temporary folder before the first logDebug, because the
  // log's path is derived from it.
  scopedEnv env("ProgramData", dir.path());
  logDebug("openEnrollUI: opening browser to %s", "http://127.0.0.1:5000/enroll");
  logDebug("second %d", 2);
  EXPECT_EQ(logFilePath(), joinPath(joinPath(joinPath(dir.path(), "KelvoBackup"), "logs"), "tray.log"));
  std::string content = readFile(logFilePath());
  // Two spaces part the milliseconds from the message. regex_match must consume the whole content,
  // so an extra line or a stray byte at either end fails the test.
  std::regex shape("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}  openEnrollUI: opening browser to "
                   "http://127.0.0.1:5000/enroll\n"
                   "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}  second 2\n");
  EXPECT_TRUE(std::regex_match(content, shape)) << content;
}

// Four threads write 50 lines each, 200 in all. The 200 x's make each line long, so that pieces of
// two lines mixed together would break the pattern.
TEST(TrayLog, ManyLinesFromSeveralThreadsStayWhole) {
  tempDir dir;
  scopedEnv env("ProgramData", dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // t is captured by value, since the loop changes it while earlier threads are still running.
      for (int i = 0; i < 50; ++i) logDebug("thread %d line %d %s", t, i, std::string(200, 'x'));
    });
  // The file is read only after every thread has finished; otherwise the count could fall short.
  for (auto& th : threads) th.join();
  std::string content = readFile(logFilePath());
  std::regex line("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}  thread \\d line \\d+ x{200}");
  size_t count = 0, pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    // This has to stop the test. If a last line had no newline, nl would be npos, nl + 1 would
    // wrap to 0, and the loop would start over from the top without end.
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(content.substr(pos, nl - pos), line));
    pos = nl + 1;
    ++count;
  }
  EXPECT_EQ(count, 200u);
}

TEST(TrayLog, UnopenableLogIsSwallowed) {
  tempDir dir;
  scopedEnv env("ProgramData", dir.path());
  // "logs" is a file, so neither the folder nor tray.log can be made; the call must simply return.
  std::filesystem::create_directories(fsPath(joinPath(dir.path(), "KelvoBackup")));
  // The parent folder has to exist first, since this file is placed in it under the very name the
  // log needs for a folder.
  testing::writeFile(joinPath(joinPath(dir.path(), "KelvoBackup"), "logs"), "not a folder");
  logDebug("dropped");
  EXPECT_EQ(readFile(joinPath(joinPath(dir.path(), "KelvoBackup"), "logs")), "not a folder");
}

// Another account may put something at tray.log's name while the log is missing: the line then goes
// to standard error, and nothing the name leads to changes.
TEST(TrayLog, SomethingPlantedAtItsNameIsNeverWrittenThrough) {
  namespace fs = std::filesystem;
  // Each plant function puts something at the log's own name that leads to outside, except the
  // FIFO, which leads nowhere. A blocking write-only open of a FIFO without a reader would hang,
  // so that row also shows that logging does not wait.
  const struct {
    const char* name;
    std::function<void(const std::string& at, const std::string& outside)> plant;
  } cases[] = {
      {"hard link",
       [](const std::string& at, const std::string& outside) { fs::create_hard_link(fsPath(outside), fsPath(at)); }},
#ifndef _WIN32
      {"symbolic link", [](const std::string& at, const std::string& outside) { fs::create_symlink(outside, at); }},
      {"FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
#endif
  };
  for (const auto& c : cases) {
    tempDir dir;
    scopedEnv env("ProgramData", dir.path());
    // The target lives in a second temporary folder, away from the log's own tree.
    tempDir elsewhere;
    const std::string outside = elsewhere.file("someone-elses.txt");
    testing::writeFile(outside, "ORIGINAL\n");
    // The folder must exist for the plant to succeed, while tray.log itself must not, because
    // creating a link or FIFO fails when the name is taken.
    fs::create_directories(fsPath(joinPath(joinPath(dir.path(), "KelvoBackup"), "logs")));
    c.plant(logFilePath(), outside);

    ::testing::internal::CaptureStderr();
    logDebug("openRecoveryUI: starting local HTTP server");
    // This ends the capture, so it comes before the checks; their own failure messages are then
    // not swallowed.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(outside), "ORIGINAL\n") << c.name;
    EXPECT_NE(err.find("openRecoveryUI: starting local HTTP server\n"), std::string::npos) << c.name << ": " << err;
    // The fallback output has to name the log's path as well as carry the message, so a reader can
    // tell which file was refused.
    EXPECT_NE(err.find(logFilePath()), std::string::npos) << c.name << ": " << err;
  }
}

}  // namespace
}  // namespace kelvo
