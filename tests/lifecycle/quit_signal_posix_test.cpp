// The quit signal's watch on POSIX: what counts as set, what beside it does not, a data folder replaced, no idle
// wake-ups.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/host.h"
#include "lifecycle/quit_signal.h"
#include "test_support.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

std::string uniqueSignalName() {
  std::array<std::uint8_t, 8> random{};
  EXPECT_TRUE(randomBytes(random));
  return "KelvoBackupTrayTest.quit." + hexLower(random);
}

bool occupied(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

class quitSignalWatchPosixTest : public ::testing::Test {
 protected:
  testing::tempDir data;
  testing::scopedEnv programData{"ProgramData", data.path()};
  const std::string name = uniqueSignalName();
  const std::string folder = dataDirectory();
  const std::string signal = joinPath(folder, name);
  std::atomic<int> quits{0};
  // Whether something lay at the name each time the watch said "quit": a watch that takes another
  // change for the signal calls before the name is taken.
  std::atomic<bool> quitWithoutSignal{false};

  std::unique_ptr<quitSignalWatch> startWatch() {
    auto watch = watchMachineQuit(name, [this] {
      if (!occupied(signal)) quitWithoutSignal = true;
      ++quits;
    });
    EXPECT_TRUE(watch);
    return watch;
  }

  bool quitOnce() {
    return testing::eventually([this] { return quits.load() > 0; }) && quits.load() == 1 && !quitWithoutSignal;
  }
};

// Nothing is read from the signal: whatever is put at its name, however it gets there, asks to quit.
TEST_F(quitSignalWatchPosixTest, anythingPutAtTheNameCountsAsSet) {
  struct way {
    const char* name;
    std::function<void(const std::string& at, const std::string& beside)> put;
  };
  const std::vector<way> ways = {
      {"a new file", [](const std::string& at, const std::string&) { std::ofstream(at).put('1'); }},
      {"a folder", [](const std::string& at, const std::string&) { fs::create_directory(at); }},
      {"a link to nothing",
       [](const std::string& at, const std::string& beside) { fs::create_symlink(beside + ".missing", at); }},
      {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a file renamed into place",
       [](const std::string& at, const std::string& beside) {
         std::ofstream(beside).put('1');
         fs::rename(beside, at);
       }},
      {"a second name of a file",
       [](const std::string& at, const std::string& beside) {
         std::ofstream(beside).put('1');
         fs::create_hard_link(beside, at);
       }},
  };
  for (const way& w : ways) {
    quits = 0;
    quitWithoutSignal = false;
    auto watch = startWatch();
    ASSERT_TRUE(watch) << w.name;
    w.put(signal, joinPath(folder, "elsewhere-" + name));
    EXPECT_TRUE(quitOnce()) << w.name << ": quits " << quits.load();
    watch.reset();
    std::error_code ec;
    fs::remove_all(signal, ec);
    fs::remove_all(joinPath(folder, "elsewhere-" + name), ec);
  }
}

// The data folder changes all the time (the configuration, the log, the service's state): none of it is
// the signal, not even a name that begins like it.
TEST_F(quitSignalWatchPosixTest, changesBesideTheSignalAreNotTakenForIt) {
  auto watch = startWatch();
  ASSERT_TRUE(watch);
  std::ofstream(joinPath(folder, "agent.conf")) << "agent_id: x\n";
  std::ofstream(signal + ".tmp").put('1');
  fs::rename(signal + ".tmp", joinPath(folder, "renamed"));
  fs::create_directory(joinPath(folder, "logs"));
  std::ofstream(joinPath(folder, "logs/tray.log")) << "line\n";
  fs::permissions(joinPath(folder, "agent.conf"), fs::perms::owner_read);
  fs::remove(joinPath(folder, "renamed"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a wrong watch to act on them
  EXPECT_EQ(quits.load(), 0);
  std::ofstream(signal).put('1');
  EXPECT_TRUE(quitOnce()) << "quits " << quits.load();
}

// The watch follows the data folder's path, not the folder it first found there: a folder removed or
// moved away and made again still carries the signal.
TEST_F(quitSignalWatchPosixTest, aDataFolderReplacedIsWatchedAgain) {
  struct replacement {
    const char* name;
    std::function<void(const std::string& folder)> replace;
  };
  const std::vector<replacement> replacements = {
      {"removed and made again",
       [](const std::string& f) {
         fs::remove_all(f);
         std::this_thread::sleep_for(std::chrono::milliseconds(300));  // missing for a while
         fs::create_directory(f);
       }},
      {"moved away and another made in its place",
       [](const std::string& f) {
         fs::rename(f, f + ".old");
         fs::create_directory(f);
       }},
  };
  for (const replacement& r : replacements) {
    quits = 0;
    quitWithoutSignal = false;
    fs::create_directories(folder);
    auto watch = startWatch();
    ASSERT_TRUE(watch) << r.name;
    r.replace(folder);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(quits.load(), 0) << r.name;
    std::ofstream(signal).put('1');
    EXPECT_TRUE(quitOnce()) << r.name << ": quits " << quits.load();
    watch.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove_all(folder + ".old", ec);
  }
}

std::set<std::string> threadsOfThisProcess() {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) out.insert(entry.path().filename().string());
  return out;
}

long voluntarySwitches(const std::string& thread) {
  std::ifstream status("/proc/self/task/" + thread + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// An idle tray spends nothing on the signal: the watch's thread sleeps until the folder changes, where a
// watch that looked every 200 ms would wake five times a second.
TEST_F(quitSignalWatchPosixTest, anIdleWatchDoesNotWakeUp) {
  const std::set<std::string> before = threadsOfThisProcess();
  auto watch = startWatch();
  ASSERT_TRUE(watch);
  std::vector<std::string> started;
  for (const std::string& t : threadsOfThisProcess()) {
    if (!before.contains(t)) started.push_back(t);
  }
  ASSERT_FALSE(started.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the watch armed and asleep
  auto total = [&] {
    long sum = 0;
    for (const std::string& t : started) sum += voluntarySwitches(t);
    return sum;
  };
  const long first = total();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LE(total() - first, 1) << "wake-ups of an idle watch";
  // Still watching: the signal set now is taken.
  std::ofstream(signal).put('1');
  EXPECT_TRUE(quitOnce());
}

}  // namespace
}  // namespace kelvo
