// Tests of the command runner: command-line quoting, argument passing, exit statuses, capture.
#include "foundation/command_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

#ifdef _WIN32
#include <windows.h>

#include "foundation/wide_text.h"
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace kelvo {
namespace {

using testing::fakeTools;
using callList = std::vector<std::vector<std::string>>;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Arguments that each need one of the quoting rules, plus the pipe sign left bare for cmd.exe.
const std::vector<std::string> kAwkwardArgs = {
    "plain",
    "",
    "two words",
    "tab\there",
    "say \"hi\"",
    "a\"b",
    "back\\\\\"slashes",     // back\\"slashes
    "C:\\dir with blank\\",  // trailing backslash, quoted
    "C:\\dir\\",             // trailing backslash, bare
    "C:\\a\\b c\\\\",        // two trailing backslashes, quoted
    "|",
    "Grüße 日本",
    "\"",
    "\\\"",
};

TEST(windowsCommandLine, quotesOnlyWhatNeedsIt) {
  struct testCase {
    std::string arg;
    std::string written;
  };
  const testCase cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"a\"b", "a\\\"b"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\\\\"slashes", "back\\\\\\\\\\\"slashes"},  // 2 backslashes before a quote: 4, then \"
      {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\a\\b", "C:\\a\\b"},
      {"|", "|"},
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
      {"Grüße", "Grüße"},
      {"Grüße 日本", "\"Grüße 日本\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsCommandLine("tool", {c.arg}), "tool " + c.written) << "argument [" << c.arg << "]";
  }
}

TEST(windowsCommandLine, joinsProgramAndArgumentsWithBlanks) {
  EXPECT_EQ(windowsCommandLine("cmd.exe", {"/c", "type", "C:\\Temp\\kelvo-device-id.txt", "|", "clip"}),
            "cmd.exe /c type C:\\Temp\\kelvo-device-id.txt | clip");
  EXPECT_EQ(windowsCommandLine("sc.exe", {}), "sc.exe");
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\Tool\\tool.exe", {"x"}), "\"C:\\Program Files\\Tool\\tool.exe\" x");
}

TEST(exitStatusText, decimalBelow65536HexFromThere) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "exit status 0"},
      {1, "exit status 1"},
      {255, "exit status 255"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {0xC0000005, "exit status 0xc0000005"},
      {0xFFFFFFFF, "exit status 0xffffffff"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(exitStatusText(code), text);
}

// The same awkward arguments through a real launch: on Windows the stand-in parses its command
// line with CommandLineToArgvW, so every one of them must come back exactly.
TEST(commandRunner, argumentsReachTheProgramExactly) {
  fakeTools tools;
  tools.install("echoargs");
  ASSERT_TRUE(runCommand("echoargs", kAwkwardArgs, window::hidden));
  ASSERT_TRUE(runCommand("echoargs", kAwkwardArgs, window::shown));
  auto captured = runAndCapture("echoargs", kAwkwardArgs, window::hidden);
  ASSERT_TRUE(captured.status) << captured.status.error().text();
  auto calls = tools.calls("echoargs");
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) EXPECT_EQ(call, kAwkwardArgs);
}

// Where each Windows tool is started from, whatever PATH holds: the system's own folders only.
TEST(toolPath, windowsToolsComeFromTheSystemsFoldersOnly) {
  const toolFolders folders{"C:\\Windows\\system32", "C:\\Windows"};
  const std::pair<std::string, std::string> cases[] = {
      {"sc.exe", "C:\\Windows\\system32\\sc.exe"},
      {"cmd.exe", "C:\\Windows\\system32\\cmd.exe"},
      {"rundll32.exe", "C:\\Windows\\system32\\rundll32.exe"},
      {"powershell", "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"PowerShell.exe", "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\PowerShell.exe"},
      {"explorer.exe", "C:\\Windows\\explorer.exe"},
      {"Explorer", "C:\\Windows\\Explorer.exe"},
      {"clip", "C:\\Windows\\system32\\clip.exe"},
      // A name with a folder in it is the caller's own program (the tray itself, a test's stand-in).
      {"C:\\Program Files\\Kelvo\\kelvo-tray.exe", "C:\\Program Files\\Kelvo\\kelvo-tray.exe"},
      {"..\\sc.exe", "..\\sc.exe"},
      {"tools/sc.exe", "tools/sc.exe"},
  };
  for (const auto& [program, path] : cases) EXPECT_EQ(toolPath(program, folders), path) << program;
}

// A program of a tool's name first on PATH is never started in its place.
TEST(commandRunner, aToolOfTheSameNameOnPathIsNotStarted) {
  fakeTools onPath;
  onPath.install("echoargs");
  testing::scopedToolFolder elsewhere(onPath.dir() + (kWindows ? "\\missing" : "/missing"));
  Status run = runCommand("echoargs", {"x"}, window::hidden);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(),
            "exec: \"echoargs\": executable file not found in " + onPath.dir() + (kWindows ? "\\missing" : "/missing"));
  EXPECT_TRUE(onPath.calls("echoargs").empty());
}

// The launches the tray makes, each reaching the stand-in in the test's tool folder (on Windows, not
// the system's own sc.exe or cmd.exe) with exactly its arguments.
TEST(commandRunner, callersLaunchesReachTheStandIns) {
  struct launch {
    std::string program;
    std::vector<std::string> args;
  };
  const launch launches[] = {
      {"sc.exe", {"query", "kelvo-backup-agent"}},
      {"cmd.exe", {"/c", "type", "C:\\Users\\me\\AppData\\Local\\Temp\\kelvo-device-id.txt", "|", "clip"}},
      {"powershell.exe", {"-NoProfile", "-Command", "Set-Clipboard -Value \"0b7c6a52-58c4-4d7e-9b55-3f0e0c1a2b3c\""}},
      {"powershell", {"-NoProfile", "-Command", "Set-Disk -Number 2 -IsOffline $false"}},
      {"rundll32.exe", {"url.dll,FileProtocolHandler", "http://127.0.0.1:49152/enroll"}},
  };
  fakeTools tools;
  for (const auto& l : launches) {
    tools.install(l.program);
    ASSERT_TRUE(runCommand(l.program, l.args, window::hidden)) << l.program;
  }
  EXPECT_EQ(tools.calls("sc.exe"), callList{launches[0].args});
  EXPECT_EQ(tools.calls("cmd.exe"), callList{launches[1].args});
  // "powershell.exe" and "powershell" are one stand-in: both calls land in its record.
  EXPECT_EQ(tools.calls("powershell"), (callList{launches[2].args, launches[3].args}));
  EXPECT_EQ(tools.calls("rundll32.exe"), callList{launches[4].args});
}

// cmd.exe reads its line by its own rules: the line reaches it exactly as written after "/d" (no AutoRun
// command of the user's), and a quoted path with a blank, & or ^ stays one word.
TEST(commandRunner, commandInterpreterGetsItsLineAsWritten) {
  const std::string path = "C:\\Users\\Jos\u00e9 \u041f\u0440\u0438\u0432\u0435\u0442\\a&b^c\\kelvo-device-id.txt";
  fakeTools tools;
  tools.install("cmd.exe");
  tools.script("cmd.exe", "exit 0\n");
  ASSERT_TRUE(runCommandInterpreter("type \"" + path + "\" | clip", window::hidden));
  EXPECT_EQ(tools.calls("cmd.exe"), (callList{{"/d", "/c", "type", path, "|", "clip"}}));
  if (kWindows) {
    EXPECT_EQ(tools.commandLines("cmd.exe"), std::vector<std::string>{"cmd.exe /d /c type \"" + path + "\" | clip"});
  }
  tools.script("cmd.exe", "exit 1\n");
  Status failed = runCommandInterpreter("type \"" + path + "\" | clip", window::hidden);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 1");
}

TEST(commandRunner, exitStatusDecidesSuccess) {
  struct testCase {
    std::string script;
    std::string error;  // empty: success
  };
  std::vector<testCase> cases = {
      {"exit 0\n", ""},
      {"out fine\n", ""},
      {"exit 1\n", "exit status 1"},
      {"out partial\nexit 3\n", "exit status 3"},
  };
  // Exit codes are 32 bits on Windows but 8 on POSIX.
  if (kWindows) cases.push_back({"exit 65536\n", "exit status 0x10000"});
  fakeTools tools;
  tools.install("exiter");
  for (const auto& c : cases) {
    tools.script("exiter", c.script);
    Status run = runCommand("exiter", {}, window::hidden);
    capturedRun captured = runAndCapture("exiter", {}, window::hidden);
    if (c.error.empty()) {
      EXPECT_TRUE(run) << c.script << run.error().text();
      EXPECT_TRUE(captured.status) << c.script << captured.status.error().text();
    } else {
      ASSERT_FALSE(run) << c.script;
      ASSERT_FALSE(captured.status) << c.script;
      EXPECT_EQ(run.error().text(), c.error);
      EXPECT_EQ(captured.status.error().text(), c.error);
    }
  }
}

TEST(commandRunner, captureKeepsOutputAndErrorInOrder) {
  struct testCase {
    std::string script;
    std::string output;
    std::string error;
  };
  const testCase cases[] = {
      {"out a\nerr b\nout c\n", "a\nb\nc\n", ""},
      {"err first\nout second\nerr third\nexit 2\n", "first\nsecond\nthird\n", "exit status 2"},
      {"exit 0\n", "", ""},
  };
  fakeTools tools;
  tools.install("sc.exe");
  for (const auto& c : cases) {
    tools.script("sc.exe", c.script);
    capturedRun r = runAndCapture("sc.exe", {"query", "kelvo-backup-agent"}, window::hidden);
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_EQ(r.status ? "" : r.status.error().text(), c.error) << c.script;
  }
}

// Far more than a pipe holds: all of it is kept, in order.
TEST(commandRunner, captureTakesLargeOutputWhole) {
  testing::tempDir dir;
  std::string content;
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) {
    content += "line " + std::to_string(i) + " of the disk listing, with some padding to fill it up\n";
  }
  std::string file = dir.file("big.txt");
  testing::writeFile(file, content);
  fakeTools tools;
  tools.install("powershell");
  tools.script("powershell", "err start\ncat " + file + "\nerr end\n");
  capturedRun r = runAndCapture("powershell", {"-NoProfile", "-Command", "Get-Disk"}, window::shown);
  ASSERT_TRUE(r.status) << r.status.error().text();
  ASSERT_EQ(r.output.size(), content.size() + 10);
  EXPECT_TRUE(r.output == "start\n" + content + "end\n");
}

TEST(commandRunner, missingProgramIsAnError) {
  fakeTools tools;  // a tool folder that surely lacks it
  const std::string kNotFound = "exec: \"kelvo-missing-tool\": executable file not found in " + tools.dir();
  Status run = runCommand("kelvo-missing-tool", {"x"}, window::hidden);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), kNotFound);

  capturedRun captured = runAndCapture("kelvo-missing-tool", {"x"}, window::hidden);
  ASSERT_FALSE(captured.status);
  EXPECT_EQ(captured.status.error().text(), kNotFound);
  EXPECT_EQ(captured.output, "");

  Status started = startCommand("kelvo-missing-tool", {"x"}, window::hidden);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), kNotFound);
}

// Waits (without judging how long it took) until `name` has recorded `count` calls.
callList awaitCalls(const fakeTools& tools, const std::string& name, std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto calls = tools.calls(name);
    if (calls.size() >= count || std::chrono::steady_clock::now() > deadline) return calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(commandRunner, startedProgramRunsWithItsArguments) {
  fakeTools tools;
  tools.install("rundll32.exe");
  tools.install("explorer.exe");
  ASSERT_TRUE(
      startCommand("rundll32.exe", {"url.dll,FileProtocolHandler", "http://127.0.0.1:8080/enroll"}, window::hidden));
  ASSERT_TRUE(startCommand("explorer.exe", {"C:\\ProgramData\\KelvoBackup"}, window::shown));
  EXPECT_EQ(awaitCalls(tools, "explorer.exe", 1), (callList{{"C:\\ProgramData\\KelvoBackup"}}));
  EXPECT_EQ(awaitCalls(tools, "rundll32.exe", 1),
            (callList{{"url.dll,FileProtocolHandler", "http://127.0.0.1:8080/enroll"}}));
}

#ifdef _WIN32
// A child gets its own standard handles and nothing else the tray has open (sockets, files, pipes),
// even what was opened inheritable.
TEST(commandRunnerWindows, childrenInheritOnlyTheirOwnHandles) {
  testing::tempDir dir;
  fakeTools tools;
  tools.install("probe");
  // What the child finds behind the handle value of a file this process has open.
  auto probe = [&](bool inheritable) {
    const std::string name = inheritable ? "kelvo-inheritable-probe.txt" : "kelvo-private-probe.txt";
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inheritable};
    HANDLE file = CreateFileW(toWide(dir.file(name)).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    tools.script("probe", "handle " + std::to_string(reinterpret_cast<std::uintptr_t>(file)) + "\n");
    capturedRun captured = runAndCapture("probe", {}, window::hidden);
    EXPECT_TRUE(captured.status) << captured.status.error().text();
    CloseHandle(file);
    return captured.output.find(name) != std::string::npos;
  };
  EXPECT_FALSE(probe(false));  // the probe itself: a handle never inheritable is not there
  EXPECT_FALSE(probe(true));   // nor one opened inheritable by some other part of the tray
}

// Console programs started by the tray (PowerShell, sc.exe) never get a console window of their own.
TEST(commandRunnerWindows, consoleProgramsGetNoConsoleWindow) {
  fakeTools tools;
  tools.install("powershell");
  tools.script("powershell", "console\n");
  for (window w : {window::shown, window::hidden}) {
    capturedRun captured = runAndCapture("powershell", {"-NoProfile", "-Command", "Get-Disk"}, w);
    ASSERT_TRUE(captured.status) << captured.status.error().text();
    EXPECT_EQ(captured.output, "no console window\n");
  }
}

// sc.exe and PowerShell write in the console's OEM code page; the captured text is UTF-8.
TEST(commandRunnerWindows, capturedOutputIsConvertedFromTheOEMCodePage) {
  struct testCase {
    UINT codePage;
    std::string bytes;
    std::string utf8;
  };
  const testCase cases[] = {
      {850,
       "Dienst l\x84uft \x81"
       "ber \x99sterreich \xe1",
       "Dienst l\u00e4uft \u00fcber \u00d6sterreich \u00df"},
      {850,
       "\x82t\x82 \x87"
       "a \x9c",
       "\u00e9t\u00e9 \u00e7a \u00a3"},
      {866, "\x91\xab\xe3\xa6\xa1\xa0 \xa7\xa0\xaf\xe3\xe9\xa5\xad\xa0",
       "\u0421\u043b\u0443\u0436\u0431\u0430 \u0437\u0430\u043f\u0443\u0449\u0435\u043d\u0430"},
      {866, "ASCII stays", "ASCII stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(codePageToUtf8(c.bytes, c.codePage), c.utf8) << c.codePage;

  // Through a real capture, in whatever OEM code page this system has.
  const std::string bytes = "\x84\x99\x9c";
  const std::string expected = GetOEMCP() == 866                        ? "\u0414\u0429\u042c"
                               : GetOEMCP() == 850 || GetOEMCP() == 437 ? "\u00e4\u00d6\u00a3"
                                                                        : "";
  if (expected.empty()) GTEST_SKIP() << "OEM code page " << GetOEMCP();
  fakeTools tools;
  tools.install("sc.exe");
  tools.script("sc.exe", "out " + bytes + "\n");
  capturedRun captured = runAndCapture("sc.exe", {"query", "kelvo-backup-agent"}, window::hidden);
  ASSERT_TRUE(captured.status) << captured.status.error().text();
  EXPECT_EQ(captured.output, expected + "\n");
}
#else
// Children of this process still known to the kernel (running or zombie).
int childCount() {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may hold blanks and parentheses, so read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) ++count;
  }
  return count;
}

// Waits (without judging how long it took) until this process has no children left.
int awaitNoChildren() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int count = childCount();
  while (count > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = childCount();
  }
  return count;
}

TEST(commandRunnerPosix, startedProgramIsReapedWhenItEnds) {
  ASSERT_EQ(awaitNoChildren(), 0);  // programs started by earlier tests have ended
  fakeTools tools;
  tools.install("explorer.exe");
  ASSERT_TRUE(startCommand("explorer.exe", {"/tmp"}, window::shown));
  ASSERT_EQ(awaitCalls(tools, "explorer.exe", 1).size(), 1u);
  // Unreaped, the ended program would stay a zombie child for good.
  EXPECT_EQ(awaitNoChildren(), 0);
}

TEST(commandRunnerPosix, programKilledBySignalIsAnError) {
  Status run = runCommand("sh", {"-c", "kill -KILL $$"}, window::hidden);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "terminated by signal 9 (Killed)");
  capturedRun captured = runAndCapture("sh", {"-c", "echo before; kill -TERM $$"}, window::hidden);
  ASSERT_FALSE(captured.status);
  EXPECT_EQ(captured.status.error().text(), "terminated by signal 15 (Terminated)");
  EXPECT_EQ(captured.output, "before\n");
}

// The capture ends with the program, not with the last holder of its output: a program it left
// running in the background (here still asleep when the run returns) does not hold the run up.
TEST(commandRunnerPosix, captureEndsWithTheProgramNotWithWhatItLeftRunning) {
  capturedRun captured = runAndCapture("sh", {"-c", "echo before; sleep 20 & echo $!; echo after"}, window::hidden);
  ASSERT_TRUE(captured.status) << captured.status.error().text();
  std::vector<std::string> lines;
  std::istringstream output(captured.output);
  for (std::string line; std::getline(output, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << captured.output;
  EXPECT_EQ(lines[0], "before");
  EXPECT_EQ(lines[2], "after");
  const pid_t sleeper = static_cast<pid_t>(std::stol(lines[1]));
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the run waited for the program left running";
  ::kill(sleeper, SIGKILL);
}

// The program is looked up on PATH at each run: one put there after a failed run is found by the next.
TEST(commandRunnerPosix, programPutOnPathLaterIsFoundByTheNextRun) {
  testing::tempDir dir;
  testing::scopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
  capturedRun before = runAndCapture("kelvo-late-tool", {}, window::hidden);
  ASSERT_FALSE(before.status);
  testing::writeFile(dir.file("kelvo-late-tool"), "#!/bin/sh\necho here now\n");
  ASSERT_EQ(::chmod(dir.file("kelvo-late-tool").c_str(), 0755), 0);
  capturedRun after = runAndCapture("kelvo-late-tool", {}, window::hidden);
  ASSERT_TRUE(after.status) << after.status.error().text();
  EXPECT_EQ(after.output, "here now\n");
}

TEST(commandRunnerPosix, programThatCannotBeExecutedIsAnError) {
  testing::tempDir dir;
  testing::writeFile(dir.file("notexec"), "#!/bin/sh\nexit 0\n");  // no execute permission
  testing::scopedEnv path("PATH", dir.path());
  Status run = runCommand("notexec", {}, window::hidden);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text(), "exec: \"notexec\": Permission denied");
}
#endif

}  // namespace
}  // namespace kelvo
