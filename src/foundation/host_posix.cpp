// Facts about the computer and the process, POSIX body.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "foundation/host.h"
#include "foundation/unique_handle_posix.h"

namespace kelvo {

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

void setEnv(const std::string& name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name.c_str());
  } else {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string tempDirectory() {
  std::string t = getEnv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

std::optional<std::string> executableDirectory() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.parent_path().string();
}

// Linux has no ProgramData: the per-user data folder stands in for it.
std::string defaultProgramData() {
  std::string xdg = getEnv("XDG_DATA_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = getEnv("HOME");
  return (home.empty() ? std::string("/tmp") : home) + "/.local/share";
}

std::string dataDirectory() {
  std::string base = getEnv("ProgramData");
  return joinPath(base.empty() ? defaultProgramData() : base, "KelvoBackup");
}

std::string machineDataDirectory() { return dataDirectory(); }

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

Status appendToFile(const std::string& path, std::string_view data) {
  // O_NONBLOCK: a FIFO put at the name fails at once (no reader) or is refused below, never waited on.
  fileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return fail("open " + path + ": " + std::generic_category().message(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail("stat " + path + ": " + std::generic_category().message(errno));
  // Another account's file, or a second name of a file elsewhere, is not ours to write to.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != ::geteuid() && st.st_uid != 0))
    return fail(path + ": not a file of this account's with one name");
  if (::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    return fail("write " + path + ": " + std::generic_category().message(errno));
  return {};
}

std::uint32_t processID() { return static_cast<std::uint32_t>(::getpid()); }

bool processRunning(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string ansiToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

// The folder opened without following a link, kept only when it is this user's and nobody else
// may write or enter it. Checked on the open descriptor, so it cannot be swapped after the check.
Result<fileDescriptor> openOwnFolder(const std::string& folder) {
  fileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("open " + folder + ": " + errnoText(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail("stat " + folder + ": " + errnoText(errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return fail(folder + ": not a folder of this user's only");
  return fd;
}

}  // namespace

Result<std::string> writeUserFile(const std::string& name, std::string_view content) {
  std::string folder = getEnv("XDG_RUNTIME_DIR");
  Result<fileDescriptor> dir =
      folder.starts_with("/") ? openOwnFolder(folder) : Result<fileDescriptor>(fail("no runtime folder"));
  if (!dir) {
    // A shared temporary folder: another account may have made the name first, as a link or a
    // folder of its own, which the check refuses.
    folder = joinPath(tempDirectory(), "kelvo-" + std::to_string(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return fail("create " + folder + ": " + errnoText(errno));
    dir = openOwnFolder(folder);
    if (!dir) return fail(dir.error());
  }
  std::string path = joinPath(folder, name);
  fileDescriptor fd(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("create " + path + ": " + errnoText(errno));
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write " + path + ": " + errnoText(errno));
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (auto closed = fd.close(); !closed) return fail("close " + path + ": " + closed.error().text());
  return path;
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

}  // namespace kelvo
