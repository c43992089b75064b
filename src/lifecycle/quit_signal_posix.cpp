// The machine's quit signal, POSIX stand-in: a file in the data folder whose appearance every tray waits for with
// inotify.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/tray_log.h"
#include "foundation/unique_handle_posix.h"
#include "lifecycle/quit_signal.h"

namespace kelvo {

namespace {

// How often the signal is looked at where the folder cannot be watched (no inotify to be had, or the
// folder is missing), and so how long the installer holds it at least.
constexpr auto kPollInterval = std::chrono::milliseconds(200);

// What can change whether anything lies at the name: an entry made, moved in, moved out or removed,
// and the folder's own attributes (its search permission decides whether the name can be looked at).
// The folder itself deleted, moved or unmounted ends what the watch watches: it is armed again by path.
constexpr std::uint32_t kWatchedEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kWatchGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

std::string signalPath(const std::string& name) { return joinPath(dataDirectory(), name); }

// Whatever lies at the name counts as set: nothing is read from it, so it never means more than "quit".
bool isSet(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits on the data folder with inotify, so that an idle tray spends nothing on the signal; looks every
// kPollInterval only while the folder cannot be watched. Only the folder itself is watched: one of the
// folders above it moved away and another put in its place goes unseen until the data folder changes.
class fileWatch final : public quitSignalWatch {
 public:
  fileWatch(std::string folder, std::string path, fileDescriptor stop)
      : folder_(std::move(folder)),
        path_(std::move(path)),
        stop_(std::move(stop)),
        changes_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~fileWatch() override {
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  // Watching begins before this returns: a signal set from then on counts, one set already does not.
  void start(std::function<void()> onQuit) {
    // Armed before the first look, so that nothing set in between is missed.
    arm();
    const bool setAtStart = isSet(path_);
    thread_ = std::thread([this, setAtStart, on = std::move(onQuit)] { watch(setAtStart, on); });
  }

 private:
  // Watches the folder by its path, as it is now. False where it cannot be (no inotify, no folder).
  bool arm() {
    if (!changes_) return false;
    if (watched_ >= 0) ::inotify_rm_watch(changes_.get(), watched_);
    watched_ = ::inotify_add_watch(changes_.get(), folder_.c_str(), kWatchedEvents);
    return watched_ >= 0;
  }

  // Reads what inotify has queued; true when the watch may no longer watch the folder at the path (an
  // overflowed queue may have lost that news). What an earlier watch still reports is not news.
  bool drainChanges() {
    alignas(inotify_event) char buf[4096];
    bool gone = false;
    for (;;) {
      const ssize_t n = ::read(changes_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        inotify_event event{};
        std::memcpy(&event, buf + at, sizeof event);
        if ((event.wd == watched_ && (event.mask & kWatchGone) != 0) || (event.mask & IN_Q_OVERFLOW) != 0) gone = true;
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
    return gone;
  }

  // Returns once something may have changed at the name; false once the watch is being stopped.
  bool waitForChange() {
    const bool watching = watched_ >= 0;
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {changes_.get(), POLLIN, 0}};
    const int timeout = watching ? -1 : static_cast<int>(kPollInterval.count());
    int ready = 0;
    while ((ready = ::poll(fds, watching ? 2 : 1, timeout)) < 0 && errno == EINTR) {
    }
    if (stopping_) return false;
    if (ready < 0) {
      // Nothing to wait on: looking at the name on a timer is all that is left.
      std::this_thread::sleep_for(kPollInterval);
      return !stopping_;
    }
    // Not watching: the folder may be there again, or inotify have room again. Watching: the folder at
    // the path may be another one now.
    if (!watching || (fds[1].revents != 0 && drainChanges())) arm();
    return !stopping_;
  }

  void watch(bool setAtStart, const std::function<void()>& onQuit) {
    if (setAtStart) {
      logDebug("quitSignal: found set at start; waiting for it to be cleared before it counts");
      while (isSet(path_)) {
        if (!waitForChange()) return;
      }
    }
    while (!isSet(path_)) {
      if (!waitForChange()) return;
    }
    logDebug("quitSignal: set by the installer; this tray quits");
    onQuit();
  }

  std::string folder_;
  std::string path_;
  fileDescriptor stop_;     // an eventfd: written once to end the watch
  fileDescriptor changes_;  // the inotify instance; closed when none could be had
  int watched_ = -1;
  std::atomic<bool> stopping_{false};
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
  const std::string folder = dataDirectory();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  fileDescriptor stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) {
    logDebug("quitSignal: cannot be watched: %s", std::strerror(errno));
    return nullptr;
  }
  auto watch = std::make_unique<fileWatch>(folder, joinPath(folder, name), std::move(stop));
  watch->start(std::move(onQuit));
  return watch;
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
