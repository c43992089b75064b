// The installer's settings: which place the setup step takes, which values pass, what lands in agent.conf,
// the place emptied once read.
#include <gtest/gtest.h>

#include "install_settings_place.h"
#include "lifecycle/install_settings.h"
#include "test_support.h"

namespace kelvo {
namespace {

// Checks the installer's settings from the decision about a place to the stored result: facts
// about the place become a use, raw values become checked settings, and those are merged into an
// agentConfig. The first four tests call the function for each of these steps directly, with
// values in memory. The last one runs takeInstallSettings on a real place, through helpers whose
// form depends on the platform.
TEST(installSettings, eachFoundPlaceIsTakenOnlyWhenNobodyButAdministratorsCouldTouchIt) {
  const struct {
    const char* name;
    settingsPlaceFacts facts;
    settingsPlaceUse use;
  } cases[] = {
      {"nothing there: the install was given no settings", {}, settingsPlaceUse::nothingGiven},
      {"the package's own, locked to SYSTEM and Administrators",
       {.exists = true, .ownedByAdministrators = true},
       settingsPlaceUse::take},
      {"a link, even one Administrators own",
       {.exists = true, .isLink = true, .ownedByAdministrators = true},
       settingsPlaceUse::refuse},
      {"owned by a user", {.exists = true, .ownedByAdministrators = false}, settingsPlaceUse::refuse},
      {"users may change it",
       {.exists = true, .ownedByAdministrators = true, .othersMayChange = true},
       settingsPlaceUse::refuse},
      {"users may read the token",
       {.exists = true, .ownedByAdministrators = true, .othersMayRead = true},
       settingsPlaceUse::refuse},
  };
  // Each refused row differs from the accepted one in a single fact, so the name printed on
  // failure points at the check that went wrong.
  for (const auto& c : cases) EXPECT_EQ(decideSettingsPlaceUse(c.facts), c.use) << c.name;
}

TEST(installSettings, anAddressPassesOnlyAsAPlainHttpOrHttpsAddress) {
  const struct {
    const char* url;
    bool passes;
  } cases[] = {
      {"https://api.provider.net/modules/addons/cloudstorage/api", true},
      {"http://10.0.0.5:8080/api", true},
      {"https://backup-api.provider.net", true},
      {"https://h.example/a?b=c;d,e@f!g~h%20", true},
      {"ftp://api.provider.net/api", false},
      {"HTTPS://api.provider.net", false},  // as the build setting: the scheme in lower case
      {"https://", false},
      {"https:///api", false},
      {"https://-h.example", false},
      {"api.provider.net/api", false},
      {"https://user@evil.example/api", false},
      {"https://h.example/a b", false},
      {"https://h.example/a\"b", false},
      {"https://h.example/a\nb", false},
      {"https://h.example/#frag", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(checkAPIBaseURL(c.url)), c.passes) << c.url;
}

TEST(installSettings, blankValuesCountAsNotGivenAndBadOnesFailWithoutShowingTheToken) {
  // One byte over the limit of 4096, the shortest length that must be refused.
  const std::string longToken(4097, 'k');
  const struct {
    const char* name;
    installSettings given;
    // An empty installSettings{} is a different outcome from nullopt: the check passed and nothing
    // was given.
    std::optional<installSettings> expected;  // nullopt: refused
    const char* error = "";
  } cases[] = {
      {"nothing given", {}, installSettings{}},
      {"both given",
       {"https://api.provider.net/api", "tok-123"},
       installSettings{"https://api.provider.net/api", "tok-123"}},
      {"only the token", {std::nullopt, "tok-123"}, installSettings{std::nullopt, "tok-123"}},
      {"blank values, as a repair without the properties writes them", {"", " "}, installSettings{}},
      {"an address that is not http(s)",
       {"file:///etc/passwd", "tok-123"},
       std::nullopt,
       "API_BASE_URL \"file:///etc/passwd\" is not an http:// or https:// address"},
      {"a token with a line break (a second YAML key smuggled in)",
       {"https://api.provider.net/api", "tok\nagent_token: x"},
       std::nullopt,
       "ENROLLMENT_TOKEN holds blanks or characters other than visible ASCII"},
      {"a token with a blank inside",
       {std::nullopt, "tok 123"},
       std::nullopt,
       "ENROLLMENT_TOKEN holds blanks or characters other than visible ASCII"},
      {"a token too long", {std::nullopt, longToken}, std::nullopt, "ENROLLMENT_TOKEN is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    auto checked = checkInstallSettings(c.given);
    if (c.expected) {
      ASSERT_TRUE(checked) << c.name << ": " << checked.error().text();
      EXPECT_EQ(*checked, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      // The whole text is compared, so a message that also showed the token would fail here. A
      // refused address, in contrast, is quoted in its message.
      EXPECT_EQ(checked.error().text(), c.error) << c.name;
    }
  }
}

TEST(installSettings, givenValuesReplaceTheRecordsAndAbsentOnesKeepThem) {
  agentConfig before;
  before.APIBaseURL = "https://old.example/api";
  before.EnrollmentToken = "old-token";
  before.AgentID = "17";

  // Each part starts from a fresh copy of the record, so no result carries over into the next.
  agentConfig kept = before;
  applyInstallSettings(kept, {});
  EXPECT_EQ(kept, before);

  agentConfig replaced = before;
  applyInstallSettings(replaced, {"https://new.example/api", "new-token"});
  EXPECT_EQ(replaced.APIBaseURL, "https://new.example/api");
  EXPECT_EQ(replaced.EnrollmentToken, "new-token");
  // AgentID is no installer setting, so it has to survive even when both settings are replaced.
  EXPECT_EQ(replaced.AgentID, "17");

  agentConfig onlyToken = before;
  applyInstallSettings(onlyToken, {std::nullopt, "new-token"});
  EXPECT_EQ(onlyToken.APIBaseURL, before.APIBaseURL);
  EXPECT_EQ(onlyToken.EnrollmentToken, "new-token");
}

// Where the installer leaves them (Windows: a key below HKLM; POSIX: a file), read once and then gone.
TEST(installSettings, thePlaceIsReadOnceAndRemoved) {
  testing::tempDir dir;
  const std::string place = testing::testSettingsPlace(dir.path(), "taken");
  testing::plantInstallSettings(place, "https://api.provider.net/api", "tok-123");
  auto taken = takeInstallSettings(place);
  ASSERT_TRUE(taken) << taken.error().text();
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(*taken, (installSettings{"https://api.provider.net/api", "tok-123"}));
  EXPECT_FALSE(testing::settingsPlaceExists(place));

  // A place that is gone is a success with no settings, not an error; otherwise an upgrade that
  // brings none would fail the setup step.
  auto again = takeInstallSettings(place);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, installSettings{});
}

}  // namespace
}  // namespace kelvo
