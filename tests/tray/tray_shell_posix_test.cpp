// The terminal tray's output: lines printed from several threads at once arrive whole, one per line.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/keep_awake.h"
#include "test_support.h"
#include "tray/tray_shell.h"

namespace kelvo {
namespace {

// Standard output sent to a file for the life of the object.
class capturedOutput {
 public:
  explicit capturedOutput(const std::string& path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved_ < 0 || file < 0 || ::dup2(file, STDOUT_FILENO) < 0) throw std::runtime_error("cannot capture stdout");
    ::close(file);
  }
  ~capturedOutput() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  capturedOutput(const capturedOutput&) = delete;
  capturedOutput& operator=(const capturedOutput&) = delete;

 private:
  int saved_ = -1;
};

TEST(terminalTrayOutput, linesFromManyThreadsNeverInterleave) {
  constexpr int kLinesEach = 3000;
  // Long enough that one line takes more than one write into the stream's buffer.
  const std::string filler(700, 'x');
  const testing::tempDir dir;
  const std::string path = dir.file("out.txt");
  {
    std::unique_ptr<trayShell> shell = makeTrayShell();
    capturedOutput captured(path);
    std::vector<std::thread> threads;
    threads.reserve(5);
    for (int t = 0; t < 3; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; ++i) shell->notify("thread " + std::to_string(t), filler, notifyKind::info);
      });
    // The awake thread writes its own lines to the same stream, outside the shell.
    threads.emplace_back([] {
      for (int i = 0; i < kLinesEach; ++i) systemAwake(i % 2 == 0);
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kLinesEach; ++i) shell->blockShutdown("writing");
    });
    for (auto& thread : threads) thread.join();
  }

  std::map<std::string, int> counts;
  std::istringstream lines(testing::readFile(path));
  for (std::string line; std::getline(lines, line);) ++counts[line];
  const std::map<std::string, int> expected = {
      {"notify: thread 0: " + filler, kLinesEach},
      {"notify: thread 1: " + filler, kLinesEach},
      {"notify: thread 2: " + filler, kLinesEach},
      {"awake: on", kLinesEach / 2},
      {"awake: off", kLinesEach / 2},
      {"shutdown blocked: writing", kLinesEach},
  };
  for (const auto& [line, count] : counts)
    EXPECT_EQ(expected.count(line), 1u) << "a line made of pieces: " << line.substr(0, 120);
  for (const auto& [line, count] : expected) EXPECT_EQ(counts[line], count) << line.substr(0, 30);
}

}  // namespace
}  // namespace kelvo
