// The command line: the forms of the option "config", help, usage errors and what they print.
#include <gtest/gtest.h>

#include <sstream>

#include "lifecycle/command_line.h"

namespace kelvo {
namespace {

const std::string kDefault = "C:\\ProgramData\\KelvoBackup\\agent.conf";
const std::string kUsage = "Usage of kelvo-tray:\n"
                           "  -config string\n"
                           "    \tPath to agent.conf (default \"C:\\\\ProgramData\\\\KelvoBackup\\\\agent.conf\")\n";

struct lineCase {
  std::vector<std::string> args;
  std::string configPath;  // when the program goes on
  std::optional<int> exitCode;
  std::string errorLine;      // first line on standard error for a usage error
  bool machineSetup = false;  // the installer's one-shot switch, when the program goes on
  bool quitAll = false;       // the installer's steps around replacing the files
  bool startInSessions = false;
};

class commandLineTest : public ::testing::TestWithParam<lineCase> {};

TEST_P(commandLineTest, parses) {
  const lineCase& c = GetParam();
  std::ostringstream err;
  commandLine got = parseCommandLine("kelvo-tray", c.args, kDefault, err);
  EXPECT_EQ(got.exitCode, c.exitCode);
  if (!c.exitCode) {
    EXPECT_EQ(got.configPath, c.configPath);
    EXPECT_EQ(got.machineSetup, c.machineSetup);
    EXPECT_EQ(got.quitAll, c.quitAll);
    EXPECT_EQ(got.startInSessions, c.startInSessions);
    EXPECT_EQ(err.str(), "");
  } else if (*c.exitCode == 0) {
    EXPECT_EQ(err.str(), kUsage);  // help: the summary alone
  } else {
    EXPECT_EQ(err.str(), c.errorLine + "\n" + kUsage);  // one error line, then the summary
  }
}

INSTANTIATE_TEST_SUITE_P(
    forms, commandLineTest,
    ::testing::Values(
        lineCase{{}, kDefault, {}, ""}, lineCase{{"-config", "a.conf"}, "a.conf", {}, ""},
        lineCase{{"--config", "a.conf"}, "a.conf", {}, ""}, lineCase{{"-config=a.conf"}, "a.conf", {}, ""},
        lineCase{{"--config=a.conf"}, "a.conf", {}, ""}, lineCase{{"-config=x=y"}, "x=y", {}, ""},
        lineCase{{"-config="}, "", {}, ""},
        lineCase{{"-config", "C:\\dir with space\\agent.conf"}, "C:\\dir with space\\agent.conf", {}, ""},
        // The next argument is the value even when it looks like an option.
        lineCase{{"-config", "-h"}, "-h", {}, ""},
        // The last of several wins.
        lineCase{{"-config", "a", "-config", "b"}, "b", {}, ""},
        // Arguments after the options are ignored.
        lineCase{{"-config", "a", "extra", "-bogus"}, "a", {}, ""},
        lineCase{{"extra", "-config", "a"}, kDefault, {}, ""}, lineCase{{"-", "-config", "a"}, kDefault, {}, ""},
        lineCase{{"--", "-bogus"}, kDefault, {}, ""}, lineCase{{"-h"}, "", 0, ""}, lineCase{{"-help"}, "", 0, ""},
        lineCase{{"--help"}, "", 0, ""}, lineCase{{"-config", "a", "--h"}, "", 0, ""},
        lineCase{{"-config"}, "", 2, "flag needs an argument: -config"},
        lineCase{{"--config"}, "", 2, "flag needs an argument: -config"},
        lineCase{{"-bogus"}, "", 2, "flag provided but not defined: -bogus"},
        lineCase{{"--bogus=1"}, "", 2, "flag provided but not defined: -bogus"},
        lineCase{{"-Config", "a"}, "", 2, "flag provided but not defined: -Config"},
        lineCase{{"---config", "a"}, "", 2, "bad flag syntax: ---config"},
        lineCase{{"-=a"}, "", 2, "bad flag syntax: -=a"},
        // The installer's switch: alone or with a boolean value, never taking the next argument.
        lineCase{{"-machine-setup"}, kDefault, {}, "", true},
        lineCase{{"--machine-setup", "-config", "a"}, "a", {}, "", true},
        lineCase{{"-config=a", "-machine-setup=true"}, "a", {}, "", true},
        lineCase{{"-machine-setup=1"}, kDefault, {}, "", true},
        lineCase{{"-machine-setup=false"}, kDefault, {}, "", false},
        lineCase{{"-machine-setup", "false"}, kDefault, {}, "", true},
        lineCase{{"-machine-setup=yes"}, "", 2, "invalid boolean value \"yes\" for -machine-setup: parse error"},
        lineCase{{"-Machine-Setup"}, "", 2, "flag provided but not defined: -Machine-Setup"},
        // The switches around an upgrade: each sets its own flag alone, by the same rules.
        lineCase{{"--quit-all"}, kDefault, {}, "", false, true, false},
        lineCase{{"-start-in-sessions"}, kDefault, {}, "", false, false, true},
        lineCase{{"-quit-all=0", "-start-in-sessions=T"}, kDefault, {}, "", false, false, true},
        lineCase{{"-quit-all", "no"}, kDefault, {}, "", false, true, false},
        lineCase{{"-quit-all=no"}, "", 2, "invalid boolean value \"no\" for -quit-all: parse error"},
        lineCase{{"-quit_all"}, "", 2, "flag provided but not defined: -quit_all"}));

TEST(commandLine, summaryLeavesOutAnEmptyDefault) {
  std::ostringstream err;
  commandLine got = parseCommandLine("tray", {"-h"}, "", err);
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(err.str(), "Usage of tray:\n  -config string\n    \tPath to agent.conf\n");
}

}  // namespace
}  // namespace kelvo
