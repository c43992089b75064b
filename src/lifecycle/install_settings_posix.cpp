// The installer's settings, POSIX body: a file in the data folder, opened without following a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "foundation/host.h"
#include "foundation/unique_handle_posix.h"
#include "lifecycle/install_settings.h"

namespace kelvo {

namespace {

// Takes the installer's settings file from the data folder: opens it, judges it, reads it whole,
// removes it and parses it. The facts come from the open descriptor, or from lstat when the open
// fails, and decideSettingsPlaceUse rules on them before a byte is read. Values are returned
// unchecked, for checkInstallSettings to judge.
std::string errnoText(int err) { return std::generic_category().message(err); }

settingsPlaceFacts factsOf(const struct stat& st, bool isLink) {
  // Group bits count as others: mode 0600 passes, while 0640 sets othersMayRead and is refused.
  return {.exists = true,
          .isLink = isLink,
          .ownedByAdministrators = st.st_uid == 0 || st.st_uid == ::geteuid(),
          .othersMayChange = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0,
          .othersMayRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0};
}

constexpr off_t kMaxSize = 64 * 1024;

}  // namespace

std::string installSettingsPlace(const std::string& dataRoot) { return joinPath(dataRoot, "install-settings.conf"); }

Result<installSettings> takeInstallSettings(const std::string& place) {
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO lies at the name.
  fileDescriptor fd(::open(place.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  settingsPlaceFacts facts;
  if (!fd) {
    // Kept because lstat may overwrite errno before the open's failure is reported.
    const int err = errno;
    // ENOENT leaves the facts at their defaults, so the switch below returns empty settings.
    if (::lstat(place.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail("open " + place + ": " + errnoText(errno));
    } else if (S_ISLNK(st.st_mode)) {
      facts = factsOf(st, true);
    } else {
      return fail("open " + place + ": " + errnoText(err));
    }
  } else {
    // Asks the descriptor, not the name, so the facts belong to the very file read below.
    if (::fstat(fd.get(), &st) != 0) return fail("stat " + place + ": " + errnoText(errno));
    if (!S_ISREG(st.st_mode)) return fail(place + " is not a file");
    facts = factsOf(st, false);
  }
  switch (decideSettingsPlaceUse(facts)) {
    case settingsPlaceUse::nothingGiven: return installSettings{};
    case settingsPlaceUse::refuse:
      return fail(place +
                  " is not the installer's own (a link, or others may read or change it); nothing of it was used");
    case settingsPlaceUse::take: break;
  }
  if (st.st_size > kMaxSize) return fail(place + " is too large");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return less than asked, so it repeats until the size is reached or nothing more
  // comes.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  // Gone before anything is checked: the token is not left lying there whatever follows.
  if (::unlink(place.c_str()) != 0) return fail("remove " + place + ": " + errnoText(errno));
  auto parsed = parseConfig(text);
  if (!parsed) return fail(place + " cannot be read as settings");
  installSettings out;
  // An empty string becomes an absent value, so agent.conf keeps its own.
  if (!parsed->APIBaseURL.empty()) out.APIBaseURL = parsed->APIBaseURL;
  if (!parsed->EnrollmentToken.empty()) out.EnrollmentToken = parsed->EnrollmentToken;
  return out;
}

}  // namespace kelvo
