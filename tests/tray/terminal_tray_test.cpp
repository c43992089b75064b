// The built kelvo-tray with its terminal tray, driven end to end: the Linux stand-ins on PATH, entry
// numbers on standard input, the printed menu and title changes read back.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/agent_config.h"
#include "foundation/host.h"
#include "foundation/tray_log.h"
#include "test_support.h"
#include "tray_fakes.h"
#include "zip_reader.h"

extern char** environ;

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::readFile;
using testing::tempDir;

// kelvo-tray running with pipes on its standard input and output (standard error joined to output).
class trayProcess {
 public:
  trayProcess(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);

    const std::string program = joinPath(*executableDirectory(), "kelvo-tray");
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = name == "DISPLAY" || name == "WAYLAND_DISPLAY";  // keep the real clipboard out of it
      for (const auto& [k, v] : env) replaced = replaced || k == name;
      if (!replaced) envStrings.push_back(entry);
    }
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn kelvo-tray: " + std::to_string(rc));
    input_ = in[1];
    output_ = out[0];
    reader_ = std::thread([this] { readAll(); });
  }

  ~trayProcess() {
    closeInput();
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
    ::close(output_);
  }

  pid_t pid() const { return pid_; }
  void send(const std::string& text) { (void)!::write(input_, text.data(), text.size()); }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  std::string output() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool has(const std::string& piece) { return output().find(piece) != std::string::npos; }
  size_t count(const std::string& piece) {
    std::string all = output();
    size_t n = 0;
    for (size_t at = all.find(piece); at != std::string::npos; at = all.find(piece, at + piece.size())) ++n;
    return n;
  }
  bool waitFor(const std::string& piece) {
    return eventually([&] { return has(piece); }, 30s);
  }

  // Types entry `n` until the tray takes it (it drops clicks while an action runs) and `effect` holds.
  // A dropped click is typed again after a short pause, for as long as 30 s: a loaded machine can keep
  // the tray's first refresh going for a while.
  void click(int n, const std::function<bool()>& effect) {
    const std::string dropped = "busy: click on " + std::to_string(n) + " dropped";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!effect() && std::chrono::steady_clock::now() < deadline) {
      const size_t before = count(dropped);
      send(std::to_string(n) + "\n");
      if (eventually([&] { return effect() || count(dropped) > before; }, 30s) && !effect())
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(effect()) << output();
  }
  // The same, the effect being one more line `line` in the output.
  void click(int n, const std::string& line) {
    const size_t before = count(line);
    click(n, [&] { return count(line) > before; });
  }

  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void readAll() {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      text_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

const char* const kMenu = "Kelvo Backup Agent\n"
                          "  1. Status: loading\u2026  (disabled)\n"
                          "    ----\n"
                          "  2. Enroll / Sign in\u2026\n"
                          "  3. Open data folder\n"
                          "  4. Start service\n"
                          "  5. Stop service\n"
                          "  6. Restart service\n"
                          "  7. Create recovery media\u2026\n"
                          "    ----\n"
                          "  8. Device ID: loading\u2026  (disabled)\n"
                          "  9. Copy Device ID\n"
                          " 10. Save support information\u2026\n"
                          " 11. Quit\n"
                          "Type an entry number and Enter to click it; end of input quits.\n";

class terminalTrayTest : public ::testing::Test {
 protected:
  terminalTrayTest() {
    std::filesystem::create_directories(dataDir);
    agentConfig r;
    r.APIBaseURL = defaultAPIBaseURL();
    r.DeviceID = "0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c";
    r.InstallID = "6f1c2f52-4a43-4d8e-9a7e-0d6c1d2b7a10";
    r.DeviceName = "pc";
    r.AgentID = "17";
    r.AgentToken = "agent-token";
    EXPECT_TRUE(saveConfig(configPath, r));
    testing::writeFile(joinPath(dataDir, "service.state"), "stopped\n");
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"ProgramData", data.path()},
            {"TMPDIR", temp.path()},
            {"PATH", std::string(KELVO_SOURCE_DIR) + "/tools/linux:" + getEnv("PATH")}};
  }

  tempDir data;
  tempDir temp;
  std::string dataDir = joinPath(data.path(), "KelvoBackup");
  std::string configPath = joinPath(data.file("conf"), "agent.conf");
};

TEST_F(terminalTrayTest, drivenFromStandardInput) {
  trayProcess tray({"--config", configPath}, env());
  ASSERT_TRUE(tray.waitFor("end of input quits.\n"));
  const std::string iconSize =
      std::to_string(std::filesystem::file_size(joinPath(*executableDirectory(), "tray_logo.ico")));
  EXPECT_NE(tray.output().find("icon: " + iconSize + " bytes\n" + kMenu), std::string::npos) << tray.output();

  // The refresher's titles, then Start service through the stand-in service controller.
  EXPECT_TRUE(tray.waitFor("[8] Device ID: 0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c\n"));
  tray.click(4, "[1] Status: service: running | Enrolled (agent_id=17)\n");

  // Copy Device ID: without a display the stand-in command interpreter keeps the text in the data folder.
  tray.click(9, [&] { return readFile(joinPath(dataDir, "clipboard.txt")) == "0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c"; });

  tray.send("1\n42\n");
  EXPECT_TRUE(tray.waitFor("entry 1 is disabled\n"));
  EXPECT_TRUE(tray.waitFor("no entry 42 (m shows the menu)\n"));

  {
    // A second start by the same user adds no second tray: it logs one line and ends with 0.
    trayProcess second({"--config", configPath}, env());
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second.output(), "");
  }
  testing::scopedEnv programData("ProgramData", data.path());
  EXPECT_NE(readFile(logFilePath()).find("already running"), std::string::npos);

  tray.click(5, "[1] Status: service: stopped | Enrolled (agent_id=17)\n");
  tray.click(11, "tray: icon removed\n");
  EXPECT_EQ(tray.wait(), 0);
  EXPECT_EQ(readFile(joinPath(dataDir, "service.state")), "stopped\n");
  // Started and stopped from the menu: the icon followed, and a stop the user asked for is no news.
  EXPECT_TRUE(tray.has("icon: service-stopped\ntooltip: Kelvo Backup \u2014 service stopped\n")) << tray.output();
  EXPECT_TRUE(tray.has("icon: service-running\ntooltip: Kelvo Backup \u2014 service running\n")) << tray.output();
  EXPECT_FALSE(tray.has("notify: ")) << tray.output();
}

// What a tray needs only for a request (libcurl and the TLS libraries it brings) is not loaded while it
// waits: an idle tray stays small.
TEST_F(terminalTrayTest, anIdleTrayLoadsNoHTTPLibrary) {
  trayProcess tray({"--config", configPath}, env());
  ASSERT_TRUE(tray.waitFor("end of input quits.\n"));
  ASSERT_TRUE(tray.waitFor("[8] Device ID: 0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c\n"));
  const std::string maps = readFile("/proc/" + std::to_string(tray.pid()) + "/maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
  for (const char* library : {"libcurl", "libssl", "libgnutls"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
  tray.closeInput();
  EXPECT_EQ(tray.wait(), 0);
}

// The icon's state and the notices over several refreshes: a state shown once however many refreshes
// see it, a stop from outside told once, nothing at start.
TEST_F(terminalTrayTest, theIconFollowsTheStateAndAStopIsToldOnce) {
  testing::writeFile(joinPath(dataDir, "service.state"), "running\n");
  trayProcess tray({"--config", configPath}, env());
  ASSERT_TRUE(tray.waitFor("icon: service-running\n"));
  EXPECT_TRUE(tray.waitFor("tooltip: Kelvo Backup \u2014 service running\n"));
  // The service stops by itself (a crash): one notice, whatever the number of refreshes after it.
  testing::writeFile(joinPath(dataDir, "service.state"), "stopped\n");
  ASSERT_TRUE(tray.waitFor("icon: service-stopped\n"));
  const std::string notice =
      "notify: Backup service stopped: The Kelvo backup service is no longer running: backups wait until it runs "
      "again.\n";
  EXPECT_TRUE(tray.waitFor(notice));
  const std::string line = "[1] Status: service: stopped | Enrolled (agent_id=17)\n";
  // Refreshes go on (the titles are printed only once the menu has been shown: show it, then wait
  // for two more refreshes' worth of time).
  tray.send("m\n");
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(tray.count(notice), 1u) << tray.output();
  EXPECT_EQ(tray.count("icon: service-stopped\n"), 1u) << tray.output();
  EXPECT_EQ(tray.count("icon: service-running\n"), 1u) << tray.output();
  EXPECT_EQ(tray.count("notify: "), 1u) << tray.output();
  tray.closeInput();
  EXPECT_EQ(tray.wait(), 0);
}

TEST_F(terminalTrayTest, supportInformationIsSavedInTheDataFolderWithoutSecrets) {
  trayProcess tray({"--config", configPath}, env());
  ASSERT_TRUE(tray.waitFor("end of input quits.\n"));
  // The file's name shows while its bytes are still being written: the log's line says it is done.
  const std::string log = joinPath(joinPath(dataDir, "logs"), "tray.log");
  tray.click(10, [&] { return readFile(log).find("support: saved ") != std::string::npos; });
  std::string zip;
  for (const auto& e : std::filesystem::directory_iterator(dataDir))
    if (e.path().filename().string().starts_with("kelvo-support-")) zip = e.path().string();
  ASSERT_TRUE(zip.ends_with(".zip")) << zip;
  EXPECT_NE(readFile(log).find("support: saved " + zip), std::string::npos) << readFile(log);
  const auto entries = testing::readZip(zip);
  ASSERT_EQ(entries.count("agent.conf"), 1u);
  EXPECT_NE(entries.at("agent.conf").find("agent_token: \"<redacted>\""), std::string::npos)
      << entries.at("agent.conf");
  EXPECT_NE(entries.at("agent.conf").find("agent_id: \"17\""), std::string::npos);
  for (const auto& [name, content] : entries) EXPECT_EQ(content.find("agent-token"), std::string::npos) << name;
  EXPECT_NE(entries.at("about.txt").find("Kelvo Backup tray " KELVO_VERSION "\n"), std::string::npos)
      << entries.at("about.txt");
  EXPECT_NE(entries.at("tray.log").find("onReady: enrolled=true"), std::string::npos);
  tray.closeInput();
  EXPECT_EQ(tray.wait(), 0);
}

TEST_F(terminalTrayTest, endOfInputQuits) {
  trayProcess tray({"-config=" + configPath}, env());
  ASSERT_TRUE(tray.waitFor("end of input quits.\n"));
  tray.closeInput();
  EXPECT_EQ(tray.wait(), 0);
  EXPECT_TRUE(tray.has("tray: icon removed\n"));
}

TEST_F(terminalTrayTest, usageErrorAndHelp) {
  {
    trayProcess tray({"--bogus"}, env());
    EXPECT_EQ(tray.wait(), 2);
    eventually([&] { return tray.has("Path to agent.conf"); });
    EXPECT_EQ(tray.output().rfind("flag provided but not defined: -bogus\nUsage of ", 0), 0u) << tray.output();
  }
  {
    trayProcess tray({"-h"}, env());
    EXPECT_EQ(tray.wait(), 0);
    eventually([&] { return tray.has("Path to agent.conf"); });
    EXPECT_EQ(tray.output().rfind("Usage of ", 0), 0u) << tray.output();
  }
}

}  // namespace
}  // namespace kelvo
