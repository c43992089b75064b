// Registration for restart: the registered arguments survive Windows' command line parser and the
// tray's own option parsing, whatever the path holds.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <sstream>

#include "foundation/wide_text.h"
#include "lifecycle/command_line.h"
#include "lifecycle/restart_registration.h"

namespace kelvo {
namespace {

TEST(restartRegistration, theArgumentsGiveBackTheSameConfigurationPath) {
  for (const std::string path : {"C:\\ProgramData\\KelvoBackup\\agent.conf", "C:\\Users\\Ann Lee\\kelvo agent.conf",
                                 "D:\\ends in a backslash\\", "C:\\odd\\\"quoted\" name.conf", "-h", ""}) {
    const std::string args = restartArguments(path);
    // Windows puts the program in front and the tray reads it back with CommandLineToArgvW.
    std::wstring line = L"\"C:\\Program Files\\Kelvo Backup\\Tray\\kelvo-tray.exe\" " + toWide(args);
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> parsed;
    for (int i = 1; i < n; ++i) parsed.push_back(toUtf8(argv[i]));
    LocalFree(argv);
    EXPECT_EQ(parsed, (std::vector<std::string>{"-config", path})) << args;

    std::ostringstream err;
    commandLine options = parseCommandLine("kelvo-tray", parsed, "default.conf", err);
    EXPECT_FALSE(options.exitCode) << args;
    EXPECT_EQ(options.configPath, path) << args;
  }
}

}  // namespace
}  // namespace kelvo
