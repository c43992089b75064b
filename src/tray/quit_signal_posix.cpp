// The machine's quit signal, POSIX stand-in: a file in the data folder whose appearance every tray watches for.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/file_descriptor_posix.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/tray_log.h"
#include "tray/quit_signal.h"

namespace kelvo {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);

std::string signalPath(const std::string& name) { return joinPath(dataDirectory(), name); }

// Whatever lies at the name counts as set: nothing is read from it, so it never means more than "quit".
bool isSet(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

class fileWatch final : public quitSignalWatch {
 public:
  fileWatch(std::string path, std::function<void()> onQuit)
      : path_(std::move(path)), thread_([this, on = std::move(onQuit)] { watch(on); }) {}
  ~fileWatch() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  // False once the watch is being stopped.
  bool pause() {
    std::unique_lock lock(mu_);
    return !wake_.wait_for(lock, kPollInterval, [this] { return stopping_; });
  }

  void watch(const std::function<void()>& onQuit) {
    if (isSet(path_)) {
      logDebug("quitSignal: found set at start; waiting for it to be cleared before it counts");
      while (isSet(path_)) {
        if (!pause()) return;
      }
    }
    while (!isSet(path_)) {
      if (!pause()) return;
    }
    logDebug("quitSignal: set by the installer; this tray quits");
    onQuit();
  }

  std::string path_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

std::string linkTarget(const std::string& link) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

// Processes other than this one running this program's file (Linux: /proc/PID/exe).
std::vector<pid_t> runningTrays() {
  std::vector<pid_t> out;
  const std::string self = linkTarget("/proc/self/exe");
  if (self.empty()) return out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == ::getpid()) continue;
    if (linkTarget(entry.path().string() + "/exe") == self) out.push_back(pid);
  }
  return out;
}

}  // namespace

std::unique_ptr<quitSignalWatch> watchMachineQuit(const std::string& name, std::function<void()> onQuit) {
  std::error_code ec;
  std::filesystem::create_directories(dataDirectory(), ec);
  return std::make_unique<fileWatch>(signalPath(name), std::move(onQuit));
}

Status quitEveryTray(const std::string& name, std::chrono::milliseconds wait) {
  const std::string path = signalPath(name);
  const std::string self = linkTarget("/proc/self/exe");
  const std::vector<pid_t> trays = runningTrays();
  // Made afresh and never through a link; one that is there already is set as it is.
  const fileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd && errno == ENOENT) return {};  // no data folder: no tray has ever started here
  if (!fd && errno != EEXIST) return fail(errorf("set the quit signal: %s", std::strerror(errno)));
  const auto start = std::chrono::steady_clock::now();
  // Held at least two looks long, so that every watching tray sees it even when none was found running.
  const auto atLeast = start + 2 * kPollInterval + std::chrono::milliseconds(100);
  const auto deadline = start + wait;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // An ended process (a zombie too) no longer shows its file.
    const bool anyLeft = std::ranges::any_of(
        trays, [&](pid_t pid) { return linkTarget("/proc/" + std::to_string(pid) + "/exe") == self; });
    if ((!anyLeft && now >= atLeast) || now >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(errorf("clear the quit signal: %s", std::strerror(errno)));
  return {};
}

}  // namespace kelvo
