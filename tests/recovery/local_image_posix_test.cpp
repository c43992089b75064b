// A local image file the user cannot read, on POSIX: the copy fails with the system's own text.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/host.h"
#include "recovery/local_image.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::tempDir;
using testing::writeFile;

constexpr uid_t kNobody = 65534;

// The copy's error text, as the account that runs it: this one, or, when this one is root (whom no mode
// keeps out), "nobody" in a child process.
std::string copyFailureText(const std::string& source, const std::string& cacheFile, bool asNobody) {
  if (!asNobody) {
    auto copied = copyLocalImage(source, cacheFile, nullptr);
    return copied ? std::string("copied") : copied.error().text();
  }
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string text = "cannot become nobody";
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      auto copied = copyLocalImage(source, cacheFile, nullptr);
      text = copied ? std::string("copied") : copied.error().text();
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(localImageAccess, aFileTheUserCannotReadFailsWithTheSystemsText) {
  tempDir dir;
  const bool root = ::geteuid() == 0;
  // A folder everyone may pass through, so that only the file's own mode keeps the reader out.
  const std::string folder = dir.file("shared");
  std::filesystem::create_directories(fsPath(folder));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
  const std::string source = folder + "/locked.img";
  writeFile(source, std::string(4096, 'x'));
  ASSERT_EQ(::chmod(source.c_str(), root ? 0600 : 0000), 0);
  // The cache of the account that copies: nobody's own when the copy runs as nobody.
  const std::string cache = folder + "/cache";
  std::filesystem::create_directories(fsPath(cache));
  if (root) {
    ASSERT_EQ(::chown(cache.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod(cache.c_str(), 0700), 0);

  const std::string text = copyFailureText(source, cache + "/locked.img", root);
  EXPECT_EQ(text, "open " + source + ": Permission denied");
}

}  // namespace
}  // namespace kelvo
