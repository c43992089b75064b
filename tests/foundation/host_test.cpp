// Tests for the host facts: data directory, paths, environment, appends.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/host.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::scopedEnv;
using testing::tempDir;

TEST(Host, DataDirectoryFollowsProgramData) {
  tempDir dir;
  {
    scopedEnv env("ProgramData", dir.path());
    EXPECT_EQ(dataDirectory(), joinPath(dir.path(), "KelvoBackup"));
  }
  scopedEnv empty("ProgramData", "");
  EXPECT_EQ(dataDirectory(), joinPath(defaultProgramData(), "KelvoBackup"));
}

TEST(Host, EnvironmentRoundTripAndRemoval) {
  {
    scopedEnv env("KELVO_TEST_VAR", "caf\xc3\xa9 value");
    EXPECT_EQ(getEnv("KELVO_TEST_VAR"), "caf\xc3\xa9 value");
  }
  EXPECT_EQ(getEnv("KELVO_TEST_VAR"), "");
}

TEST(Host, FactsAreAvailable) {
  EXPECT_FALSE(hostName().empty());
  auto exe = executableDirectory();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(fsPath(*exe)));
  EXPECT_TRUE(std::filesystem::is_directory(fsPath(tempDirectory())));
}

TEST(Host, AppendToFileAddsWholePieces) {
  tempDir dir;
  std::string name = dir.file("caf\xc3\xa9.log");  // non-ASCII name goes through as UTF-8
  EXPECT_TRUE(appendToFile(name, "one\n"));
  EXPECT_TRUE(appendToFile(name, "two\n"));
  EXPECT_EQ(testing::readFile(name), "one\ntwo\n");
  auto missing = appendToFile(dir.file("missing-folder") + "/x.log", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("open " + dir.file("missing-folder") + "/x.log: ", 0), 0u)
      << missing.error().text();
}

}  // namespace
}  // namespace kelvo
