// The hand-over's FIFO and the single-instance lock on POSIX: a link, a FIFO or another mode planted at
// their names is neither followed nor used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "foundation/host.h"
#include "lifecycle/handover.h"
#include "lifecycle/single_instance.h"
#include "test_support.h"

namespace kelvo {
namespace {

class plantedNameTest : public ::testing::Test {
 protected:
  plantedNameTest() : programData("ProgramData", dir.path()) {
    std::filesystem::create_directories(folder);
    testing::writeFile(target, "kept");
  }
  std::string at(const std::string& suffix) const {
    return joinPath(folder, std::string(kName) + "." + std::to_string(::getuid()) + suffix);
  }
  static constexpr const char* kName = "KelvoBackupTrayPlanted";
  testing::tempDir dir;
  testing::scopedEnv programData;
  std::string folder = joinPath(dir.path(), "KelvoBackup");
  std::string target = dir.file("elsewhere");
};

TEST_F(plantedNameTest, TheLockIsNeverTakenThroughALinkOrFromAFileOthersMayOpen) {
  struct {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a link to another file", [this](const std::string& p) { ::symlink(target.c_str(), p.c_str()); }},
      {"a link to nowhere", [this](const std::string& p) { ::symlink(dir.file("missing").c_str(), p.c_str()); }},
      {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
      {"a file others may write",
       [](const std::string& p) {
         testing::writeFile(p, "");
         ::chmod(p.c_str(), 0666);
       }},
      {"a second name of another file", [this](const std::string& p) { ::link(target.c_str(), p.c_str()); }},
  };
  for (const auto& c : cases) {
    const std::string lock = at(".lock");
    std::filesystem::remove(lock);
    c.plant(lock);
    // Such a lock is no lock: the start counts as the first, and holds nothing another start could see.
    singleInstance first(kName);
    EXPECT_TRUE(first.first()) << c.what;
    EXPECT_TRUE(singleInstance(kName).first()) << c.what;
    EXPECT_EQ(testing::readFile(target), "kept") << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing"))) << c.what;
  }
}

TEST_F(plantedNameTest, TheQuitRequestGoesOnlyToAFifoOfThisUsersOwn) {
  const std::string fifo = at(".quit");
  // A link at the name: the request is not written through it.
  ::symlink(target.c_str(), fifo.c_str());
  EXPECT_FALSE(requestQuit(kName));
  EXPECT_EQ(testing::readFile(target), "kept");
  EXPECT_EQ(listenerAccount(kName), std::nullopt) << "a link is no listener";
  std::filesystem::remove(fifo);
  // A FIFO others may write, with a reader waiting: no request goes into it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::chmod(fifo.c_str(), 0622);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(requestQuit(kName));
  char byte = 0;
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing was written";
  ::close(reader);
  // The listener replaces what it finds with a FIFO of its own, and the request reaches it.
  std::atomic<int> asked{0};
  auto listener = listenForQuitRequests(kName, [&] { ++asked; });
  ASSERT_NE(listener, nullptr);
  struct stat st{};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_TRUE(requestQuit(kName));
}

}  // namespace
}  // namespace kelvo
