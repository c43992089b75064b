// The benchmark driver: our writer, client, digest and whole job, a loopback image server, start-up timing.
//
//   bench_tool gen FILE BYTES                 writes the generated image (the bytes /gen/ serves)
//   bench_tool genhash BYTES                  SHA-256 of the generated image of that size
//   bench_tool serve DIR PORTFILE             serves DIR's files at /f/NAME and generated images at
//                                             /gen/BYTES on 127.0.0.1; writes its port to PORTFILE;
//                                             /cut/K/NAME serves DIR's NAME with an ETag, answers a Range
//                                             (and its If-Range), and cuts every reply from byte 0 after K
//                                             bytes; /count answers the body bytes sent so far
//   bench_tool write IMAGE DISK [HEX]         writeImageToDisk onto a file-backed disk (checked, written, then
//                                             read back and its digest compared with HEX, as a job does;
//                                             without HEX the image's own digest, taken before the timing)
//   bench_tool download URL FILE              downloadWithProgress
//   bench_tool verify FILE HEX                verifyFileChecksum
//   bench_tool job URL HEX CACHEDIR DISK [rss] recoveryJobRun; "rss" prints idle and peak RSS in KiB
//                                             These four print the seconds the operation took: the tray
//                                             runs for ever, so this program's own start-up (its shared
//                                             libraries) is no part of the figure.
//   bench_tool startup RUNS PROGRAM ARGS...   median milliseconds from exec to the terminal tray's menu
//   bench_tool rss PID                        a process's resident set, KiB
//   bench_tool cpu PID                        a process's own CPU time (all its threads) and that of its
//                                             waited-for children, milliseconds
//
// Linux only: the figures compare with dd, curl and sha256sum on the same machine in the same run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/host.h"
#include "in_process_writer.h"
#include "recovery/image_download.h"
#include "recovery/job_runner.h"
#include "recovery/jobs.h"
#include "writer/disk_copy.h"
#include "writer/disk_preparation.h"

extern char** environ;

namespace kelvo {
namespace {

constexpr std::size_t kBlock = 4 * 1024 * 1024;

int usage() {
  std::fprintf(stderr,
               "usage: bench_tool gen FILE BYTES | genhash BYTES | serve DIR PORTFILE | write IMAGE DISK [HEX] |\n"
               "       download URL FILE | verify FILE HEX | job URL HEX CACHEDIR DISK [rss] |\n"
               "       startup RUNS PROGRAM ARGS... | rss PID | cpu PID\n");
  return 2;
}

std::int64_t toInt(std::string_view text) {
  std::int64_t v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return (ec == std::errc() && end == text.data() + text.size()) ? v : -1;
}

// The generated image: one 4 MiB block of pseudo-random bytes, repeated; no storage needed to serve it.
const std::vector<char>& generatedBlock() {
  static const std::vector<char> block = [] {
    std::vector<char> b(kBlock);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < b.size(); i += 8) {
      x += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      std::memcpy(b.data() + i, &z, 8);
    }
    return b;
  }();
  return block;
}

int genMain(const std::string& path, std::int64_t size) {
  if (size < 0) return usage();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    return 1;
  }
  const auto& block = generatedBlock();
  for (std::int64_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock));
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::perror(path.c_str());
      std::fclose(f);
      return 1;
    }
    left -= static_cast<std::int64_t>(n);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

int genhashMain(std::int64_t size) {
  if (size < 0) return usage();
  sha256 digest;
  const auto& block = generatedBlock();
  for (std::int64_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock));
    digest.update(block.data(), n);
    left -= static_cast<std::int64_t>(n);
  }
  std::printf("%s\n", hexLower(digest.finish()).c_str());
  return 0;
}

// ---- the loopback image server ----

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string head(int status, const char* reason, std::int64_t length, const std::string& more = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n" + more + "\r\n";
}

// Body bytes sent by every reply so far (/count).
std::atomic<std::int64_t> servedBytes{0};

// The value of a request header, letter case of its name ignored; empty when absent.
std::string requestHeader(std::string_view request, std::string_view name) {
  for (std::size_t at = request.find("\r\n"); at != std::string_view::npos && at + 2 < request.size();) {
    const std::size_t end = request.find("\r\n", at + 2);
    std::string_view line =
        request.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2);
    at = end;
    const std::size_t colon = line.find(':');
    if (colon != name.size()) continue;
    if (!std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return {};
}

// Sends [from, to) of an open file; false once the client is gone.
bool sendFileRange(int fd, int in, off_t from, off_t to) {
  off_t offset = from;
  while (offset < to) {
    ssize_t n = ::sendfile(fd, in, &offset, static_cast<std::size_t>(to - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    servedBytes += n;
  }
  return true;
}

// One request per connection, answered and closed: all any client of the benchmark sends.
void serveConnection(int fd, const std::string& dir) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view line(request);
  line = line.substr(0, line.find("\r\n"));
  std::string_view path;
  if (line.starts_with("GET ")) {
    path = line.substr(4);
    path = path.substr(0, path.find(' '));
  }
  auto notFound = [&] {
    std::string h = head(404, "Not Found", 0);
    sendAll(fd, h.data(), h.size());
  };

  if (path.starts_with("/gen/")) {
    std::int64_t size = toInt(path.substr(5));
    if (size < 0) {
      notFound();
    } else {
      std::string h = head(200, "OK", size);
      bool ok = sendAll(fd, h.data(), h.size());
      const auto& block = generatedBlock();
      for (std::int64_t left = size; ok && left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock));
        ok = sendAll(fd, block.data(), n);
        if (ok) servedBytes += static_cast<std::int64_t>(n);
        left -= static_cast<std::int64_t>(n);
      }
    }
  } else if (path == "/count") {
    const std::string count = std::to_string(servedBytes.load());
    std::string h = head(200, "OK", static_cast<std::int64_t>(count.size())) + count;
    sendAll(fd, h.data(), h.size());
  } else if (path.starts_with("/cut/") && path.find('/', 5) != std::string_view::npos &&
             path.find("..") == std::string_view::npos) {
    const std::size_t slash = path.find('/', 5);
    const std::int64_t cutAfter = toInt(path.substr(5, slash - 5));
    std::string file = dir + "/" + std::string(path.substr(slash + 1));
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (cutAfter < 0 || in < 0 || ::fstat(in, &st) != 0) {
      notFound();
    } else {
      // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) on a literal + a temporary string here.
      std::string etag(1, '"');
      etag.append(std::to_string(st.st_size)).append("-").append(std::to_string(st.st_mtime)).append(1, '"');
      const std::string range = requestHeader(request, "Range");
      const std::string ifRange = requestHeader(request, "If-Range");
      std::int64_t from = 0;
      if (range.starts_with("bytes=") && range.ends_with("-") && (ifRange.empty() || ifRange == etag))
        from = toInt(std::string_view(range).substr(6, range.size() - 7));
      if (from > 0 && from < st.st_size) {
        std::string h = head(206, "Partial Content", st.st_size - from,
                             "ETag: " + etag + "\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                 std::to_string(st.st_size - 1) + "/" + std::to_string(st.st_size) + "\r\n");
        if (sendAll(fd, h.data(), h.size())) sendFileRange(fd, in, from, st.st_size);
      } else {
        std::string h = head(200, "OK", st.st_size, "ETag: " + etag + "\r\n");
        if (sendAll(fd, h.data(), h.size())) sendFileRange(fd, in, 0, std::min<off_t>(cutAfter, st.st_size));
      }
    }
    if (in >= 0) ::close(in);
  } else if (path.starts_with("/f/") && path.find('/', 3) == std::string_view::npos &&
             path.find("..") == std::string_view::npos && path.size() > 3) {
    std::string file = dir + "/" + std::string(path.substr(3));
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (in < 0 || ::fstat(in, &st) != 0) {
      notFound();
    } else {
      std::string h = head(200, "OK", st.st_size);
      bool ok = sendAll(fd, h.data(), h.size());
      if (ok) sendFileRange(fd, in, 0, st.st_size);
    }
    if (in >= 0) ::close(in);
  } else {
    notFound();
  }
  ::shutdown(fd, SHUT_WR);
  // Wait for the client to close, so the last bytes are never cut off by a reset.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

int serveMain(const std::string& dir, const std::string& portFile) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::perror("socket"), 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0)
    return std::perror("bind 127.0.0.1"), 1;
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  generatedBlock();
  {
    const std::string tmp = portFile + ".tmp";
    std::ofstream(tmp) << ntohs(addr.sin_port) << "\n";
    std::rename(tmp.c_str(), portFile.c_str());
  }
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::perror("accept"), 1;
    }
    std::thread(serveConnection, fd, dir).detach();
  }
}

// ---- our side ----

// The disk side for a file-backed disk that the listing reports as disk 0 with the file's size.
diskAccess fileDiskAccess(const std::string& path) {
  diskAccess disks;
  disks.openDisk = [path](std::int64_t) { return openFileDisk(path); };
  disks.listDisks = [path]() -> Result<std::vector<recoveryDisk>> {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return std::vector<recoveryDisk>{{0, "bench disk", ec ? 0 : static_cast<std::int64_t>(size), "RAW"}};
  };
  return disks;
}

recoveryDisk benchDisk(const diskAccess& disks) { return disks.listDisks()->front(); }

// Runs the operation, prints the seconds it took, and turns its outcome into the exit status.
int timed(const std::function<Status()>& operation) {
  const auto start = std::chrono::steady_clock::now();
  Status status = operation();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().text().c_str());
    return 1;
  }
  std::printf("%.6f\n", seconds);
  return 0;
}

std::int64_t statusKiB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) {
      std::istringstream fields(line.substr(key.size()));
      std::int64_t kib = -1;
      fields >> kib;
      return kib;
    }
  }
  return -1;
}

int jobMain(const std::string& url, const std::string& hex, const std::string& cacheDir, const std::string& disk,
            bool rss) {
  recoveryJobs jobs;
  const diskAccess disks = fileDiskAccess(disk);
  jobRunnerSettings settings;
  settings.cacheDir = cacheDir;
  // The write in this process, on the file-backed disk: the benchmark measures the work, not the elevation.
  settings.startWriter = inProcessWriterStarter(disks);
  jobs.file({"bench", jobState::queued, 0, ""});
  const std::int64_t idle = statusKiB(::getpid(), "VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  recoveryJobRun(jobs, settings, {.ID = "bench", .Disk = benchDisk(disks), .ImageURL = url, .Checksum = hex}).run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::int64_t peak = statusKiB(::getpid(), "VmHWM:");
  auto job = jobs.find("bench");
  if (!job || job->State != jobState::completed) {
    std::fprintf(stderr, "job %s: %s\n", job ? std::string(jobStateText(job->State)).c_str() : "missing",
                 job ? job->Message.c_str() : "");
    return 1;
  }
  if (rss) {
    std::printf("%lld %lld\n", static_cast<long long>(idle), static_cast<long long>(peak));
  } else {
    std::printf("%.6f\n", seconds);
  }
  return 0;
}

// ---- the tray's start-up ----

// Spawns the program with pipes on its standard input and output and times the arrival of the
// line that ends the terminal tray's menu; then closes its input, which quits it.
double startupOnce(const std::vector<std::string>& argv) {
  static constexpr std::string_view kMenuEnd = "end of input quits.";
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return -1;
  }
  std::string seen;
  double ms = -1;
  char buf[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(kMenuEnd) != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  ::close(in[1]);  // end of input: the tray quits
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (ms < 0) std::fprintf(stderr, "no menu; output was:\n%s\n", seen.c_str());
  return ms;
}

int startupMain(int runs, const std::vector<std::string>& argv) {
  if (runs <= 0 || argv.empty()) return usage();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    double ms = startupOnce(argv);
    if (ms < 0) return 1;
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("%.2f\n", times[times.size() / 2]);
  return 0;
}

int cpuMain(pid_t pid) {
  // The process's CPU-time clock counts every thread, ended ones included, to the nanosecond, and
  // none of its children.
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 1;
  const double own = static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;

  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold blanks) start at the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 1;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // cutime and cstime are fields 16 and 17 of the whole line: 13 and 14 after the state (index 0).
  if (f.size() < 15) return 1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double children = (std::stod(f[13]) + std::stod(f[14])) * 1000.0 / ticks;
  std::printf("%.3f %.0f\n", own, children);
  return 0;
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
  using namespace kelvo;
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  const std::string& cmd = a[0];
  std::size_t n = a.size() - 1;
  if (cmd == "gen" && n == 2) return genMain(a[1], toInt(a[2]));
  if (cmd == "genhash" && n == 1) return genhashMain(toInt(a[1]));
  if (cmd == "serve" && n == 2) return serveMain(a[1], a[2]);
  if (cmd == "write" && (n == 2 || n == 3)) {
    const diskAccess disks = fileDiskAccess(a[2]);
    std::string checksum = n == 3 ? a[3] : std::string();
    if (checksum.empty()) {
      auto image = ioFile::openRead(a[1]);
      auto digest = image ? fileDigest(*image) : Result<sha256Digest>(std::unexpected(image.error()));
      if (!digest) {
        std::cerr << digest.error().text() << "\n";
        return 1;
      }
      checksum = hexLower(*digest);
    }
    return timed([&] { return writeImageToDisk(a[1], benchDisk(disks), nullptr, disks, checksum); });
  }
  if (cmd == "download" && n == 2)
    return timed([&]() -> Status {
      auto digest = downloadWithProgress(a[1], a[2], [](int) {});
      if (!digest) return std::unexpected(digest.error());
      return {};
    });
  if (cmd == "verify" && n == 2) return timed([&] { return verifyFileChecksum(a[1], a[2]); });
  if (cmd == "job" && (n == 4 || (n == 5 && a[5] == "rss"))) return jobMain(a[1], a[2], a[3], a[4], n == 5);
  if (cmd == "startup" && n >= 2)
    return startupMain(static_cast<int>(toInt(a[1])), std::vector<std::string>(a.begin() + 2, a.end()));
  if (cmd == "rss" && n == 1) {
    std::int64_t kib = statusKiB(static_cast<pid_t>(toInt(a[1])), "VmRSS:");
    if (kib < 0) return 1;
    std::printf("%lld\n", static_cast<long long>(kib));
    return 0;
  }
  if (cmd == "cpu" && n == 1) return cpuMain(static_cast<pid_t>(toInt(a[1])));
  return usage();
}
