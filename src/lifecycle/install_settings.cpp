// The setup step's rules for the installer's settings, the same on every platform.
#include "lifecycle/install_settings.h"

#include <algorithm>

#include "foundation/format.h"
#include "foundation/text.h"

namespace kelvo {

namespace {

// Judges the place where the installer leaves settings, checks the values taken from it and copies
// them into the agent's record. The platform bodies of takeInstallSettings gather the facts and
// ask for the decision before reading a value. machineSetup then passes the result through
// checkInstallSettings and hands it to applyInstallSettings, so a value that fails leaves the
// record unchanged.
bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHostChar(char c) { return isAsciiAlnum(c) || c == '.' || c == ':' || c == '-'; }

bool isPathChar(char c) {
  return isAsciiAlnum(c) || std::string_view("._~%/+=?,;:@!-").find(c) != std::string_view::npos;
}

constexpr size_t kMaxTokenSize = 4096;

}  // namespace

settingsPlaceUse decideSettingsPlaceUse(const settingsPlaceFacts& facts) {
  // Tested first because facts left at their defaults also say "not owned by administrators",
  // which would otherwise be refused.
  if (!facts.exists) return settingsPlaceUse::nothingGiven;
  // A link leads somewhere the package did not write; a place others own or may change holds what
  // they chose (another API address for every user's agent); one others may read has shown the token.
  if (facts.isLink || !facts.ownedByAdministrators || facts.othersMayChange || facts.othersMayRead)
    return settingsPlaceUse::refuse;
  return settingsPlaceUse::take;
}

Status checkAPIBaseURL(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return fail(formatText("API_BASE_URL %q is not an http:// or https:// address", url));
  }
  // For "host:8443/v1" after the scheme, host is "host:8443" and path "/v1"; without a slash, npos
  // makes all of it the host.
  const size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The first character rule turns away ":80", and '@' or '?' before the first slash fails as a
  // host character.
  if (host.empty() || !isAsciiAlnum(host.front()) || !std::ranges::all_of(host, isHostChar))
    return fail(formatText("API_BASE_URL %q has no plain host name", url));
  if (!std::ranges::all_of(path, isPathChar))
    return fail(formatText("API_BASE_URL %q holds characters an address does not", url));
  return {};
}

Result<installSettings> checkInstallSettings(const installSettings& given) {
  installSettings out;
  if (given.APIBaseURL && !isBlank(*given.APIBaseURL)) {
    if (Status ok = checkAPIBaseURL(*given.APIBaseURL); !ok) return fail(ok.error());
    out.APIBaseURL = given.APIBaseURL;
  }
  if (given.EnrollmentToken && !isBlank(*given.EnrollmentToken)) {
    const std::string& token = *given.EnrollmentToken;
    if (token.size() > kMaxTokenSize) return fail("ENROLLMENT_TOKEN is longer than 4096 bytes");
    // Bytes from 0x80 up fail either way: as negative values where char is signed, as too large
    // where it is not.
    if (!std::ranges::all_of(token, [](char c) { return c > ' ' && c < 0x7f; }))
      return fail("ENROLLMENT_TOKEN holds blanks or characters other than visible ASCII");
    out.EnrollmentToken = token;
  }
  return out;
}

// Checks nothing itself, so it needs settings that came through checkInstallSettings.
void applyInstallSettings(agentConfig& record, const installSettings& settings) {
  if (settings.APIBaseURL) record.APIBaseURL = *settings.APIBaseURL;
  if (settings.EnrollmentToken) record.EnrollmentToken = *settings.EnrollmentToken;
}

}  // namespace kelvo
