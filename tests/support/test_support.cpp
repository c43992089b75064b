// Shared test fixtures: temporary folders, environment overrides, stand-in tools on PATH.
#include "test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/command_runner.h"
#include "foundation/host.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace kelvo::testing {

namespace {
#ifdef _WIN32
constexpr char kPathListSeparator = ';';
constexpr const char* kExeSuffix = ".exe";
#else
constexpr char kPathListSeparator = ':';
constexpr const char* kExeSuffix = "";
#endif

std::string fakeToolBinary() {
  auto dir = executableDirectory();
  if (!dir) throw std::runtime_error("no executable directory");
  return joinPath(*dir, std::string("fake_tool") + kExeSuffix);
}
}  // namespace

tempDir::tempDir() {
  // Two folders made in the same clock tick of one process still get different names through the
  // counter.
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = joinPath(tempDirectory(), "kelvo-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(fsPath(path_));
}

tempDir::~tempDir() {
  std::error_code ec;
  // A test may have taken rights away from the folder or its content, which would stop the
  // removal. Errors go to ec because a destructor must not throw.
  fs::permissions(fsPath(path_), fs::perms::owner_all, fs::perm_options::add, ec);
  // The loop body runs before the iterator moves on, so a subfolder has its rights back before it
  // is entered.
  for (auto it = fs::recursive_directory_iterator(fsPath(path_), ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(fsPath(path_), ec);
}

std::string tempDir::file(const std::string& name) const { return joinPath(path_, name); }

scopedEnv::scopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Read wide on Windows: a narrow read would lose what the ANSI code page cannot hold.
  if (std::string v = getEnv(name_); !v.empty()) old_ = v;
  setEnv(name_, value);
}

scopedEnv::~scopedEnv() { setEnv(name_, old_.value_or("")); }

// A file that cannot be opened reads as empty, which is why a tool without records yields an empty
// list of calls.
std::string readFile(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
  out << content;
}

std::string fixturePath(const std::string& name) {
  std::string p = std::string(KELVO_FIXTURES_DIR) + "/" + name;
#ifdef _WIN32
  if (!p.empty() && p[0] == '/') p = "Z:" + p;  // Wine maps the Unix root to Z:
#endif
  return p;
}

scopedToolFolder::scopedToolFolder(const std::string& folder) : old_(toolFolderForTesting()) {
  setToolFolderForTesting(folder);
}

scopedToolFolder::~scopedToolFolder() { setToolFolderForTesting(old_); }

// Members are built in the order the class declares them, so the folder exists before PATH names
// it. They are destroyed in reverse, so the environment is restored before the folder goes.
fakeTools::fakeTools()
    : path_("PATH", dir_.path() + kPathListSeparator + getEnv("PATH")),
      toolDir_("FAKE_TOOL_DIR", dir_.path()),
      tools_(dir_.path()) {}

void fakeTools::install(const std::string& name) {
  std::string target = name;
#ifdef _WIN32
  if (target.find('.') == std::string::npos) target += ".exe";
#endif
  fs::copy_file(fsPath(fakeToolBinary()), fsPath(dir_.file(target)), fs::copy_options::overwrite_existing);
}

std::string fakeTools::key(const std::string& name) {
  std::string base = name;
  // "sc.exe" and "sc" both end up as "SC".
  if (base.size() > 4 && (base.ends_with(".exe") || base.ends_with(".EXE"))) base.resize(base.size() - 4);
  for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return base;
}

void fakeTools::script(const std::string& name, const std::string& lines, const std::string& verb) {
  // The verb keeps its case: "sc.exe" with verb "query" gives "SC.query.script".
  writeFile(dir_.file(key(name) + (verb.empty() ? "" : "." + verb) + ".script"), lines);
}

std::vector<std::string> fakeTools::commandLines(const std::string& name) const {
  std::vector<std::string> out;
  std::istringstream in(readFile(dir_.file(key(name) + ".lines")));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::vector<std::string>> fakeTools::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  std::string data = readFile(dir_.file(key(name) + ".calls"));
  size_t pos = 0;
  auto readLine = [&] {
    size_t nl = data.find('\n', pos);
    std::string s = data.substr(pos, nl - pos);
    pos = nl == std::string::npos ? data.size() : nl + 1;
    return s;
  };
  // Each record is a line with the argument count, then length:bytes and one separator byte per
  // argument. "2\n2:/c\n4:type\n" gives "/c" and "type". The lengths let an argument hold colons
  // or line ends.
  while (pos < data.size()) {
    size_t argc = std::stoul(readLine());
    std::vector<std::string> args;
    for (size_t i = 0; i < argc; ++i) {
      size_t colon = data.find(':', pos);
      size_t len = std::stoul(data.substr(pos, colon - pos));
      args.push_back(data.substr(colon + 1, len));
      pos = colon + 1 + len + 1;
    }
    out.push_back(std::move(args));
  }
  return out;
}

bool isUUIDv4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 holds the version digit; 8, 9, a and b at position 19 are the digits whose top
  // bits are 10.
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

bool underWine() {
#ifdef _WIN32
  // Wine's ntdll exports its version; Windows' does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::uint64_t systemThreadNumber() {
#ifdef _WIN32
  return GetCurrentThreadId();
#else
  // The kernel's task id is needed here, as threadEnded looks it up under /proc/self/task.
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
#endif
}

bool threadEnded(std::uint64_t number, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
#ifdef _WIN32
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(number));
    if (!thread) return true;  // no such thread any more
    const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    CloseHandle(thread);
#else
    // A joined thread's task can linger a moment after the join returns.
    const bool ended = !fs::exists("/proc/self/task/" + std::to_string(number));
#endif
    if (ended) return true;
    // The deadline is checked after the look, so even a zero limit gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kelvo::testing
