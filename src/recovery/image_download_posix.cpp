// The download's cache on POSIX: the account's own folder, files made with O_EXCL and O_NOFOLLOW.
#include "recovery/image_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "foundation/format.h"

namespace kelvo {

namespace {

Error osError(std::string_view op, const std::string& path, int code) {
  return errorf("%s %s: %s", op, path, std::generic_category().message(code));
}

}  // namespace

std::string userCacheFolderName() { return std::to_string(::geteuid()); }

Result<cacheFolderFacts> readCacheFolderFacts(const std::string& folder) {
  cacheFolderFacts facts;
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return facts;
    return fail(osError("inspect", folder, errno));
  }
  facts.Exists = true;
  facts.IsLink = S_ISLNK(st.st_mode);
  facts.IsDirectory = S_ISDIR(st.st_mode);
  facts.OwnedByUser = st.st_uid == ::geteuid();
  facts.WritableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return facts;
}

Status makePrivateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(osError("create", folder, errno));
  return {};
}

Status removeCacheName(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
  return {};
}

Status moveIntoPlace(const std::string& from, const std::string& to) {
  // rename replaces the name itself: a link or FIFO there goes, what it led to stays as it was.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(osError("rename " + from + " to", to, errno));
  return {};
}

}  // namespace kelvo
