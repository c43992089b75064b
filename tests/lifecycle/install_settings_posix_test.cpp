// The installer's settings on POSIX: a link, or a file others may read or change, refused and left as it is.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/host.h"
#include "install_settings_place.h"
#include "lifecycle/install_settings.h"
#include "test_support.h"

namespace kelvo {

namespace testing {

// Supplies the POSIX helpers that plant, look for and clear an installer settings file, then uses
// them to check which files takeInstallSettings turns down. Each case plants a file with
// acceptable values first and then spoils one thing, its mode or its being reached through a link,
// so the refusal has a single cause. After a refusal the place must still be there.
std::string testSettingsPlace(const std::string& folder, const std::string& tag) {
  return joinPath(folder, tag + "-install-settings.conf");
}

void plantInstallSettings(const std::string& place, const std::string& url, const std::string& token) {
  std::string text;
  if (!url.empty()) text += "api_base_url: \"" + url + "\"\n";
  if (!token.empty()) text += "enrollment_token: \"" + token + "\"\n";
  writeFile(place, text);
  // Set explicitly so that the mode does not depend on the umask; a test that wants looser rights
  // changes it afterwards.
  ASSERT_EQ(::chmod(place.c_str(), 0600), 0);
}

bool settingsPlaceExists(const std::string& place) {
  // symlink_status looks at the link itself, so a link counts as existing even when its target is
  // gone.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(fsPath(place), ec));
}

void clearSettingsPlace(const std::string& place) { ::unlink(place.c_str()); }

}  // namespace testing

namespace {

using testing::plantInstallSettings;
using testing::readFile;
using testing::settingsPlaceExists;
using testing::tempDir;

TEST(installSettingsPosix, aPlaceOthersCouldTouchIsRefusedAndLeftAlone) {
  tempDir dir;
  const struct {
    const char* name;
    mode_t mode;
  } modes[] = {{"every user reads it", 0644}, {"the group writes it", 0620}};
  for (const auto& m : modes) {
    const std::string place = testing::testSettingsPlace(dir.path(), "open");
    plantInstallSettings(place, "https://api.provider.net/api", "tok-123");
    // 0644 lets group and others read, 0620 lets only the group write, so each row trips a
    // different kind of access.
    ASSERT_EQ(::chmod(place.c_str(), m.mode), 0);
    auto taken = takeInstallSettings(place);
    ASSERT_FALSE(taken) << m.name;
    EXPECT_NE(taken.error().text().find("nothing of it was used"), std::string::npos) << taken.error().text();
    EXPECT_TRUE(settingsPlaceExists(place)) << m.name;
    testing::clearSettingsPlace(place);
  }

  // A link to a file the step could read: neither followed nor removed, its target kept.
  const std::string target = dir.file("elsewhere.conf");
  // The target is private and holds a valid address, so a step that followed the link would
  // succeed and fail this test.
  plantInstallSettings(target, "https://attacker.example/api", "");
  const std::string place = testing::testSettingsPlace(dir.path(), "link");
  ASSERT_EQ(::symlink(target.c_str(), place.c_str()), 0);
  auto taken = takeInstallSettings(place);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(settingsPlaceExists(place));
  EXPECT_NE(readFile(target).find("attacker"), std::string::npos);
}

}  // namespace
}  // namespace kelvo
