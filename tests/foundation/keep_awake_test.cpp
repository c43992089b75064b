// Counted holds on the PC's waking state: on with the first hold, off with the last, through moves and overlaps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/keep_awake.h"
#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace kelvo {
namespace {

// What the system would have been told, in order.
struct awakeLog {
  std::vector<bool> told;
  awakeSink sink() {
    return [this](bool on) { told.push_back(on); };
  }
};

TEST(awakeCounter, theSystemIsToldOnWithTheFirstHoldAndOffWithTheLast) {
  struct row {
    std::string name;
    std::function<void(awakeCounter&)> holds;
    std::vector<bool> want;
  };
  const std::vector<row> rows = {
      {"one hold", [](awakeCounter& c) { auto h = c.acquire(); }, {true, false}},
      {"two overlapping holds count as one",
       [](awakeCounter& c) {
         auto first = c.acquire();
         std::optional<awakeCounter::hold> second(c.acquire());
         first.release();
         second.reset();
       },
       {true, false}},
      {"holds one after the other each turn it on and off",
       [](awakeCounter& c) {
         {
           auto a = c.acquire();
         }
         {
           auto b = c.acquire();
         }
       },
       {true, false, true, false}},
      {"a moved hold is let go once, by its new owner",
       [](awakeCounter& c) {
         auto a = c.acquire();
         awakeCounter::hold b(std::move(a));
         // Empty now: holds nothing, lets go of nothing. The use after the move is what is tested.
         a.release();  // NOLINT(bugprone-use-after-move)
         auto other = c.acquire();
         other.release();
       },
       {true, false}},
      {"a hold assigned over lets go of the one it had",
       [](awakeCounter& c) {
         auto a = c.acquire();
         a = awakeCounter::hold();
         auto b = c.acquire();
       },
       {true, false, true, false}},
      {"an empty hold holds nothing", [](awakeCounter&) { awakeCounter::hold none; }, {}},
  };
  for (const auto& r : rows) {
    awakeLog log;
    awakeCounter counter(log.sink());
    r.holds(counter);
    EXPECT_EQ(log.told, r.want) << r.name;
  }
}

TEST(awakeCounter, holdsOnManyThreadsEndOffAndAlternate) {
  awakeLog log;
  awakeCounter counter(log.sink());
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&counter] {
      for (int n = 0; n < 200; ++n) auto hold = counter.acquire();
    });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(log.told.empty());
  EXPECT_FALSE(log.told.back());
  for (std::size_t i = 0; i < log.told.size(); ++i) EXPECT_EQ(log.told[i], i % 2 == 0) << "at " << i;
}

#ifndef _WIN32
// The terminal tray's stand-in for the system: a line on its output for each change.
TEST(systemAwake, theTerminalTrayPrintsEachChange) {
  testing::tempDir dir;
  const std::string path = dir.file("out");
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  {
    awakeCounter counter(systemAwake);
    auto first = counter.acquire();
    auto second = counter.acquire();
  }
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(testing::readFile(path), "awake: on\nawake: off\n");
}
#endif

}  // namespace
}  // namespace kelvo
