// agent.conf: the YAML format, the safe save, identity and the preparation policies.
#include "foundation/agent_config.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "config_saver_records.h"
#include "foundation/file_replace.h"
#include "foundation/host.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "foundation/command_runner.h"
#include "foundation/wide_text.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
// POSIX leaves this declaration to the program. The saver started through posix_spawn gets this
// environment.
extern char** environ;
#endif

namespace kelvo {
namespace {

using testing::isUUIDv4;
using testing::readFile;
using testing::tempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// Lists one level only, in whatever order the file system gives. Tests that expect more than one
// name sort the result before comparing.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Keys of the mapping in the file, in order.
std::vector<std::string> keysOf(const std::string& text) {
  // yaml-cpp walks a mapping in the order of the text, so comparing this list checks the written
  // order as well as the presence of the keys.
  std::vector<std::string> keys;
  for (const auto& entry : YAML::Load(text)) keys.push_back(entry.first.Scalar());
  return keys;
}

// Leaves the other fields empty, so the serialized text is the api_base_url line, which is written
// even when empty, followed by agent_id.
agentConfig withAgentID(const std::string& id) {
  agentConfig record;
  record.AgentID = id;
  return record;
}

// Resets the replace seam however a test ends.
struct refusedReplace {
  refusedReplace() { refuseReplaceForTesting(true); }
  ~refusedReplace() { refuseReplaceForTesting(false); }
};

// ---- the file format ----

const std::string kRoundTripValues[] = {
    "17",
    "yes",
    "0x1F",
    "1:30",
    "190:20:30",
    "~",
    "null",
    "",
    " spaced ",
    "a\nb",
    "a\n",
    "Grüße, 日本語 😀",
    "#x",
    "- x",
    ": x",
    "'q'",
    "\"dq\"",
    "[x]",
    "{x}",
    "&a",
    "*a",
    "!t",
    "%",
    "@",
    "`",
    // more that a reader could take for something else than this text
    "true",
    "False",
    "ON",
    "off",
    "Y",
    "n",
    "NULL",
    "Null",
    "1e3",
    "1.50",
    "-.5",
    "+1",
    ".inf",
    "-.Inf",
    ".NaN",
    "0o17",
    "0b101",
    "017",
    "1_000",
    "2001-12-14",
    "2001-12-14T21:59:43.10-05:00",
    "=",
    "<<",
    "?",
    "?x",
    "-",
    "|",
    ">",
    "a: b",
    "a #b",
    "a:",
    "a\tb",
    "\tlead",
    "trail\t",
    "trailing ",
    " leading",
    "   ",
    "\t",
    "back\\slash",
    "it's",
    "say \"hi\"",
    "a,b",
    "x]",
    "a # b",
    "#",
    "--- x",
    "...",
    "---",
    // line breaks, control and special characters
    "\n",
    "\n\n",
    "a\n\n",
    "\nlead",
    "a\n  ",
    "\n ",
    " \n",
    " \n x\n",
    "  indented\nsecond",
    "trailing  \nspaces  ",
    "a\n \n",
    "a\n\tb",
    "#c\n- d\n: e",
    "cr\r\nlf",
    "\r",
    "bell\x07",
    "del\x7f",
    "nel\xc2\x85",
    "nbsp\xc2\xa0",
    "\xc2\xa0lead",
    "ls\xe2\x80\xa8",
    "ps\xe2\x80\xa9",
    "bom\xef\xbb\xbf",
    "\xe3\x80\x80ideographic",
    "zw\xe2\x80\x8bsp",
    "tab and\nline\tfeed\n",
    "ünïcödé\nzwei",
    // ordinary values
    "https://accounts.kelvo.example/modules/addons/cloudstorage/api",
    "http://127.0.0.1:8080/api?x=1#frag",
    "user@example.com",
    "p@ss w0rd!",
    "0a1b2c3d-1234-4abc-8def-0123456789ab",
    "c0ffee00-1234-4abc-8def-0123456789ab",
    "OFFICE-PC",
    "Müller-PC",
    std::string(5000, 'x'),
};

// Puts each value in the first key written, one in the middle and the last one. A value with
// trailing line feeds is thus tested both before another key and at the end of the text, where
// blank lines are easily lost. The empty string is covered as a written "" and as keys left out.
TEST(configFormat, everyValueReadsBackAsTheSameText) {
  for (const auto& value : kRoundTripValues) {
    SCOPED_TRACE(::testing::Message() << "value " << ::testing::PrintToString(value));
    agentConfig record;
    record.APIBaseURL = value;
    record.AgentID = value;
    record.EnrollPassword = value;
    auto text = serializeConfig(record);
    ASSERT_TRUE(text) << text.error().text();
    auto back = parseConfig(*text);
    ASSERT_TRUE(back) << back.error().text() << "\n" << *text;
    // Comparing the whole record also catches a value that ends too early and spills into another
    // field.
    EXPECT_EQ(*back, record) << *text;
  }
}

TEST(configFormat, valuesAnotherReaderCouldMisreadAreNotPlain) {
  // Plain scalars get the tag "?"; quoted ones and blocks "!", which no reader resolves.
  const std::string misread[] = {"17",    "4711",  "1.5",   "1e3",  "0x1F",      "0o17",       "017",  "-1",   "+1",
                                 ".inf",  ".nan",  "1_000", "1:30", "190:20:30", "2001-12-14", "true", "True", "TRUE",
                                 "false", "False", "FALSE", "yes",  "Yes",       "YES",        "no",   "No",   "NO",
                                 "on",    "On",    "ON",    "off",  "Off",       "OFF",        "y",    "Y",    "n",
                                 "N",     "~",     "null",  "Null", "NULL",      "=",          "<<",   "a\nb"};
  for (const auto& value : misread) {
    SCOPED_TRACE(value);
    auto text = serializeConfig(withAgentID(value));
    ASSERT_TRUE(text) << text.error().text();
    // The text alone would prove nothing, since a plain 17 also reads back as "17" here. The tag
    // is what tells a quoted scalar or a block from a plain one.
    EXPECT_EQ(YAML::Load(*text)["agent_id"].Tag(), "!") << *text;
  }
}

TEST(configFormat, aLineFeedMakesALiteralBlock) {
  for (const std::string value : {"a\nb", "a\n", "\n x", "line one\nline two\n\n"}) {
    SCOPED_TRACE(::testing::PrintToString(value));
    auto text = serializeConfig(withAgentID(value));
    ASSERT_TRUE(text);
    // The comparison stops at the bar because what follows depends on the value: YAML needs
    // different indicators for "a\nb" without a final line feed, for two final ones, and for a
    // first line starting with a space.
    const std::string prefix = "api_base_url: \"\"\nagent_id: |";
    EXPECT_EQ(text->substr(0, prefix.size()), prefix) << *text;
  }
}

// Pins the exact text. The install id is quoted because it starts with a digit, while the device
// id starting with c stays plain; 17 would read as a number, and the " #" in the token would start
// a comment. The client id, which is empty, has no line at all.
TEST(configFormat, sampleIsWrittenInKeyOrderWithoutEmptyFields) {
  agentConfig record;
  record.EnrollEmail = "ann@example.com";
  record.AgentToken = "tok #1";
  record.AgentID = "17";
  record.DeviceName = "OFFICE-PC";
  record.InstallID = "0a1b2c3d-1234-4abc-8def-0123456789ab";
  record.DeviceID = "c0ffee00-1234-4abc-8def-0123456789ab";
  record.APIBaseURL = "https://accounts.kelvo.example/modules/addons/cloudstorage/api";
  auto text = serializeConfig(record);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "api_base_url: https://accounts.kelvo.example/modules/addons/cloudstorage/api\n"
                   "device_id: c0ffee00-1234-4abc-8def-0123456789ab\n"
                   "install_id: \"0a1b2c3d-1234-4abc-8def-0123456789ab\"\n"
                   "device_name: OFFICE-PC\n"
                   "agent_id: \"17\"\n"
                   "agent_token: \"tok #1\"\n"
                   "enroll_email: ann@example.com\n");

  // The address is the one key written even when empty. value_or turns a failed serialization into
  // a plain mismatch instead of an access to a missing value.
  EXPECT_EQ(serializeConfig(agentConfig{}).value_or("?"), "api_base_url: \"\"\n");

  // Positional initialization gives each field a value of its own, so no key is left out for being
  // empty and the list below has to name all ten.
  const agentConfig full{"u", "d", "i", "n", "c", "a", "t", "e", "m", "p"};
  ASSERT_TRUE(serializeConfig(full));
  EXPECT_EQ(keysOf(*serializeConfig(full)),
            (std::vector<std::string>{"api_base_url", "device_id", "install_id", "device_name", "client_id", "agent_id",
                                      "agent_token", "enrollment_token", "enroll_email", "enroll_password"}));
}

// Covers a byte that UTF-8 does not use, a sequence cut off after its first byte, an encoded
// surrogate (ED A0 80), and a bad byte in a value with a line feed, which would otherwise be
// written as a block.
TEST(configFormat, textThatIsNotUTF8CannotBeSerialized) {
  for (const std::string value : {"\xff", "ab\xc3", "\xed\xa0\x80", "a\n\xfe"}) {
    auto text = serializeConfig(withAgentID(value));
    // The streamed *text is evaluated only if the expectation fails, which is when there is a text
    // to show.
    EXPECT_FALSE(text) << *text;
    if (!text) {
      // The error has to name the key, so that a reader can tell which of the fields holds the bad
      // text.
      EXPECT_NE(text.error().text().find("agent_id"), std::string::npos) << text.error().text();
    }
  }
}

// A provisioning script writing in the ANSI code page (Windows PowerShell 5.1's Set-Content): the
// values read as that code page and are saved as UTF-8 from then on.
TEST(configFormat, valuesInTheANSICodePageAreReadAndKeptAsUTF8) {
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  // Works on a copy, because the test later saves over the file and the fixture has to keep its
  // original bytes.
  writeFile(path, readFile(testing::fixturePath("config/agent_windows1252.conf")));
  auto loaded = loadConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->DeviceName, "Jos\u00e9s B\u00fcro-PC");
  EXPECT_EQ(loaded->EnrollEmail, "m\u00fcller@example.com");
  EXPECT_EQ(loaded->EnrollPassword, "Stra\u00dfe \u00a7 \u00bd");
  EXPECT_EQ(loaded->DeviceID, "0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");

  // The status refresh keeps the identity; start-up saves, and the file reads back the same.
  {
    // The lock covers the refresh and the save that follows, so both act on the same state of the
    // file.
    configLock lock;
    auto refreshed = prepareConfig(lock, path, kReadAddingMissingIDs);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->DeviceID, "0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
    ASSERT_TRUE(saveConfig(path, *refreshed));
  }
  auto again = loadConfig(path);
  ASSERT_TRUE(again);
  // The first load converted the bytes and the second reads the saved UTF-8; equal records show
  // that the conversion happened once and lost nothing.
  EXPECT_EQ(*again, *loaded);
  EXPECT_NE(readFile(path).find("device_name: Jos\u00e9s B\u00fcro-PC\n"), std::string::npos) << readFile(path);

  // UTF-8 text is taken as it is, not converted a second time.
  writeFile(path, "device_name: \u00e9\u4e2d\n");
  // In UTF-8 the first letter is the two bytes C3 A9. Read as a single-byte code page they would
  // turn into two characters, so this fails if valid UTF-8 is converted again.
  EXPECT_EQ(loadConfig(path)->DeviceName, "\u00e9\u4e2d");
}

// Values keep their spelling whatever type YAML would give them: 1.50 keeps its zero and 0x1F does
// not become 31. An unquoted ~, null or nothing gives an empty field, while 'null' in quotes is
// the four-letter text. Unknown keys may hold lists or mappings and are passed over.
TEST(configFormat, scalarsReadAsTheirText) {
  struct readCase {
    std::string yaml;
    agentConfig expected;
  };
  // Expected for the alias case, where install_id refers to the anchor on device_id and has to
  // receive the same text.
  agentConfig both;
  both.DeviceID = "x";
  both.InstallID = "x";
  const readCase cases[] = {
      {"", {}},
      {"# nothing but a comment\n", {}},
      {"agent_id: 17\n", withAgentID("17")},
      {"agent_id: true\n", withAgentID("true")},
      {"agent_id: 1.50\n", withAgentID("1.50")},
      {"agent_id: 0x1F\n", withAgentID("0x1F")},
      {"agent_id: !!str 5\n", withAgentID("5")},
      {"agent_id: ~\n", {}},
      {"agent_id: null\n", {}},
      {"agent_id:\n", {}},
      {"agent_id: ''\n", {}},
      {"agent_id: 'null'\n", withAgentID("null")},
      {"agent_id: \"a\\tb\"\n", withAgentID("a\tb")},
      {"agent_id: |\n  a\n  b\n", withAgentID("a\nb\n")},
      {"agent_id: >-\n  a\n  b\n", withAgentID("a b")},
      {"{agent_id: flow}", withAgentID("flow")},
      {"other: [1, 2]\nnested: {a: {b: c}}\nagent_id: kept\n", withAgentID("kept")},
      {"device_id: &id x\ninstall_id: *id\n", both},
      {"\xef\xbb\xbf"
       "agent_id: bom\n",
       withAgentID("bom")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto record = parseConfig(c.yaml);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(*record, c.expected);
  }
}

// One bad part fails everything, so no caller gets a record with only some of its fields. A key
// given twice counts as broken even if the second is quoted or the key is unknown, as with x; a
// file that holds just a list or a single text has no keys to read.
TEST(configFormat, anythingButAMappingOfTextsFailsTheWholeLoad) {
  const std::string broken[] = {
      "agent_id: [1, 2]\n",
      "device_id: ok\nagent_id:\n  - a\n  - b\n",
      "agent_id: {a: b}\n",
      "agent_id:\n  a: b\n",
      "device_id: a\ndevice_id: b\n",
      "device_id: a\n'device_id': b\n",
      "x: 1\nx: 2\nagent_id: a\n",
      "- a\n- b\n",
      "just text\n",
      "17\n",
      "agent_id: [unclosed\n",
      "agent_id: 'unclosed\n",
      "a: b: c\n",
      "agent_id: *nowhere\n",
  };
  tempDir dir;
  for (const auto& yaml : broken) {
    SCOPED_TRACE(yaml);
    EXPECT_FALSE(parseConfig(yaml));
    // The same text goes through a file as well, since loadConfig has to add the path that
    // parseConfig cannot know.
    writeFile(dir.file("agent.conf"), yaml);
    auto loaded = loadConfig(dir.file("agent.conf"));
    EXPECT_FALSE(loaded);
    if (!loaded) {
      EXPECT_NE(loaded.error().text().find(dir.file("agent.conf")), std::string::npos);
    }
  }
}

TEST(loadConfig, aFileThatCannotBeReadIsAnError) {
  tempDir dir;
  // A missing file is an error and not an empty record; prepareConfig's callers depend on the
  // difference, as the status refresh returns no record for it.
  EXPECT_FALSE(loadConfig(dir.file("missing.conf")));
  EXPECT_FALSE(loadConfig(dir.path()));  // a folder

  // A file of zero bytes exists and can be read, so it gives an empty record, unlike the missing
  // one above.
  writeFile(dir.file("agent.conf"), "");
  auto empty = loadConfig(dir.file("agent.conf"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, agentConfig{});
}

// ---- saving ----

TEST(saveConfig, writesTheFileAndReadsItBack) {
  tempDir dir;
  const std::string path = joinPath(joinPath(dir.path(), "missing"), "agent.conf");  // folder created
  const agentConfig record = testing::saverRecordB();
  ASSERT_TRUE(saveConfig(path, record));
  EXPECT_EQ(readFile(path), serializeConfig(record).value());
  EXPECT_EQ(loadConfig(path).value(), record);

  // The second save meets an existing file, where the first had to create both folder and file.
  ASSERT_TRUE(saveConfig(path, testing::saverRecordA()));
  EXPECT_EQ(loadConfig(path).value(), testing::saverRecordA());
  // The exact list shows that neither of the two saves left a temporary file beside the target.
  EXPECT_EQ(filesIn(joinPath(dir.path(), "missing")), std::vector<std::string>{"agent.conf"});
}

TEST(saveConfig, replacesTheFileInOneStep) {
  // A second name of the same file shows whether it was rewritten in place (the second name sees the
  // new content) or replaced (the second name keeps the old one, as a reader that had it open would).
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  ASSERT_TRUE(saveConfig(path, testing::saverRecordA()));
  fs::create_hard_link(path, dir.file("second-name"));
  ASSERT_TRUE(saveConfig(path, testing::saverRecordB()));
  EXPECT_EQ(loadConfig(path).value(), testing::saverRecordB());
  // The second name still leads to the old file with record A, so the save put a new file under
  // the first name and did not write into the old one.
  EXPECT_EQ(loadConfig(dir.file("second-name")).value(), testing::saverRecordA());
}

TEST(saveConfig, aRelativePathIsReplacedInOneStepToo) {
  tempDir dir;
  // The old folder is stored before the constructor body changes it, and the working folder
  // belongs to the whole process, so it has to be put back for other tests. The object is created
  // after dir and destroyed before it, so the process has left the folder by the time dir is
  // cleaned up.
  struct workingFolder {
    fs::path old = fs::current_path();
    explicit workingFolder(const std::string& dir) { fs::current_path(dir); }
    ~workingFolder() { fs::current_path(old); }
  } inDir(dir.path());
  // The path has no folder part here, so the save has to find the right place for its temporary
  // file without one.
  ASSERT_TRUE(saveConfig("agent.conf", testing::saverRecordA()));
  fs::create_hard_link("agent.conf", "second-name");
  ASSERT_TRUE(saveConfig("agent.conf", testing::saverRecordB()));
  EXPECT_EQ(loadConfig("agent.conf").value(), testing::saverRecordB());
  EXPECT_EQ(loadConfig("second-name").value(), testing::saverRecordA());
}

TEST(saveConfig, aRefusedReplaceFallsBackToTheInPlaceWrite) {
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  ASSERT_TRUE(saveConfig(path, testing::saverRecordA()));
  fs::create_hard_link(path, dir.file("second-name"));
  {
    // The seam stays active only within this block. The loads below run after it is off again, and
    // an ASSERT that returns early still passes through the destructor.
    refusedReplace refused;
    auto saved = saveConfig(path, testing::saverRecordB());
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_TRUE(saveConfig(dir.file("new.conf"), testing::saverRecordA()));  // a missing file is created
  }
  // Both names have to show record B: with the replace refused, the save wrote into the shared
  // file, the opposite outcome to the one-step tests above.
  EXPECT_EQ(loadConfig(path).value(), testing::saverRecordB());
  EXPECT_EQ(loadConfig(dir.file("second-name")).value(), testing::saverRecordB());  // rewritten in place
  EXPECT_EQ(loadConfig(dir.file("new.conf")).value(), testing::saverRecordA());
  std::vector<std::string> names = filesIn(dir.path());  // no temporary file left behind
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.conf", "new.conf", "second-name"}));
}

#ifdef _WIN32
TEST(saveConfig, aReaderWithoutDeleteSharingGetsTheInPlaceWrite) {
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  ASSERT_TRUE(saveConfig(path, testing::saverRecordA()));
  // As another program reading agent.conf may hold it: read and write sharing, no delete sharing.
  HANDLE reader = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The handle stays open across the save. Windows refuses to replace a file that is open without
  // delete sharing, so this forces the in-place write without the testing seam.
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  auto saved = saveConfig(path, testing::saverRecordB());
  std::string seen(64 * 1024, '\0');
  DWORD got = 0;
  // Nothing was read through this handle before, so reading starts at the first byte and shows the
  // whole content as it is after the save.
  const BOOL read = ReadFile(reader, seen.data(), static_cast<DWORD>(seen.size()), &got, nullptr);
  // Closed before the assertions, because a failing ASSERT returns from the test, and an open
  // handle would keep the folder from being removed.
  CloseHandle(reader);
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_TRUE(read);
  // The buffer has 64 KiB of zero bytes; without cutting it to the bytes read, the comparison
  // below would fail on the rest.
  seen.resize(got);
  EXPECT_EQ(seen, serializeConfig(testing::saverRecordB()).value());  // the open file itself was rewritten
  EXPECT_EQ(loadConfig(path).value(), testing::saverRecordB());
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"agent.conf"});
}

// The file's DACL as text, "?" when it cannot be read.
std::string accessRulesText(const std::string& path) {
  // The system allocates the descriptor, and it has to be released with LocalFree. The early
  // return happens only when the call failed.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(toWide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return "?";
  // Stays null if the conversion fails, and LocalFree accepts null, so both releases below can run
  // in either case.
  LPWSTR text = nullptr;
  std::string out = "?";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr))
    out = toUtf8(text);
  LocalFree(text);
  LocalFree(descriptor);
  return out;
}

TEST(saveConfig, aFileWithAccessRulesOfItsOwnIsStillReplacedInOneStep) {
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  ASSERT_TRUE(saveConfig(path, testing::saverRecordA()));
  fs::create_hard_link(path, dir.file("second-name"));
  PSECURITY_DESCRIPTOR wanted = nullptr;
  // The text describes a protected DACL with a single entry, so the file takes over no rules from
  // its folder. A new file in the same folder gets different ones.
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &wanted, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // The list obtained here points into the descriptor, so wanted can be freed only after the rules
  // have been set.
  GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted);
  // The result is kept in a variable so that the descriptor is released before the assertion,
  // which may leave the test.
  const DWORD set = SetNamedSecurityInfoW(toWide(path).data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, dacl, nullptr);
  LocalFree(wanted);
  ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
  writeFile(dir.file("fresh"), "x");
  // A check of the test itself: if the rules did not take effect, the file would be an ordinary
  // one and the rest would show nothing.
  ASSERT_NE(accessRulesText(path), accessRulesText(dir.file("fresh")));  // rules unlike a new file's

  auto saved = saveConfig(path, testing::saverRecordB());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(loadConfig(path).value(), testing::saverRecordB());
  // Record A under the second name shows that rules of the file's own do not push the save into
  // the in-place write.
  EXPECT_EQ(loadConfig(dir.file("second-name")).value(), testing::saverRecordA());  // not rewritten in place
  std::vector<std::string> names = filesIn(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent.conf", "fresh", "second-name"}));
}
#else
TEST(saveConfig, aNewFileIsPrivateAndAnExistingOneKeepsItsMode) {
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  ASSERT_TRUE(saveConfig(path, testing::saverRecordA()));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions. 0600 allows only the
  // owner to read and write the file, which can hold the agent token and a password.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 0644 differs from the 0600 of a new file, so a save that replaced the file without carrying
  // the mode over would show up below.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(saveConfig(path, testing::saverRecordB()));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}
#endif

TEST(saveConfig, failuresAreReturnedAndLeaveTheFileAlone) {
  tempDir dir;
  // Nothing can be written below a file.
  writeFile(dir.file("plain"), "x");
  // The parent of this path is a regular file, so creating the missing folder, which works in the
  // first save test, cannot work here.
  const std::string below = joinPath(dir.file("plain"), "agent.conf");
  auto saved = saveConfig(below, testing::saverRecordA());
  ASSERT_FALSE(saved);
  // The path in the error has to be the one the caller asked for, not just that of a temporary
  // file or a folder.
  EXPECT_NE(saved.error().text().find(below), std::string::npos) << saved.error().text();

  // A record that cannot be serialized is refused before the file is touched.
  const std::string path = dir.file("agent.conf");
  ASSERT_TRUE(saveConfig(path, testing::saverRecordA()));
  const std::string before = readFile(path);
  // The byte FF is not UTF-8, so serialization fails. The comparison below shows that the previous
  // record survived, byte for byte.
  EXPECT_FALSE(saveConfig(path, withAgentID("\xff")));
  EXPECT_EQ(readFile(path), before);
  std::vector<std::string> names = filesIn(dir.path());
  std::sort(names.begin(), names.end());
  // Neither failure may leave a temporary file; the two names are the ones the test made itself.
  EXPECT_EQ(names, (std::vector<std::string>{"agent.conf", "plain"}));
}

// ---- a saver killed at random moments ----

// The saver program, started and killed without any chance to tidy up.
class killableChild {
 public:
  // Starts the program in args[0] and does not throw on failure. The caller has to check started()
  // and can take the reason from startError().
  explicit killableChild(const std::vector<std::string>& args) {
#ifdef _WIN32
    // CreateProcessW takes one command line and may write into its buffer, so the arguments are
    // quoted into a string owned here and not passed as a constant.
    std::wstring line = toWide(windowsCommandLine(args[0], {args.begin() + 1, args.end()}));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Wine's server can turn a start away for a moment right after a burst of killed processes: a few
    // tries, since what is tested is the save, not the start.
    for (int tries = 0; tries < 5 && !process_; ++tries) {
      if (tries > 0) Sleep(100);
      if (CreateProcessW(toWide(args[0]).c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                         nullptr, &si, &pi)) {
        // Only the process handle is needed for waiting and killing, and it is kept until kill()
        // closes it.
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
      } else {
        startError_ = GetLastError();
      }
    }
#else
    // The pointers refer to the strings in args and are needed only until posix_spawn returns. The
    // const_cast is there because the call's signature wants char* for arguments it does not
    // change.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawn returns the error code itself and does not report through errno. On failure the
    // value of pid_ cannot be relied on, so it goes back to -1, which started() and kill() take as
    // no process.
    if (int failed = posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ); failed != 0) {
      pid_ = -1;
      startError_ = failed;
    }
#endif
  }
  // An ASSERT that leaves the test early destroys the children, and so no saver goes on writing
  // into a folder that is being removed.
  ~killableChild() { kill(); }
  // A copy would be a second owner of the same process and would kill and wait for it again.
  killableChild(const killableChild&) = delete;
  killableChild& operator=(const killableChild&) = delete;

  // Tells whether a process is held, not whether it is still working; it turns false after kill(),
  // and running() answers the other question.
  bool started() const {
#ifdef _WIN32
    return process_ != nullptr;
#else
    return pid_ > 0;
#endif
  }
  // The system's code of the last failed start, for the test's message.
  long startError() const { return static_cast<long>(startError_); }
  bool running() const {
#ifdef _WIN32
    // A timeout of 0 only asks: WAIT_TIMEOUT means that the process has not ended yet.
    return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
#else
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
#endif
  }
  // Kills the process (SIGKILL, TerminateProcess) and waits until it is gone.
  void kill() {
#ifdef _WIN32
    if (!process_) return;
    TerminateProcess(process_, 9);
    // TerminateProcess only requests the end. Without the wait, the process could still hold its
    // files open when the test reads them.
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
    // Makes a second call do nothing, which matters because the destructor calls kill() again
    // after the test has done so.
    process_ = nullptr;
#else
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waits for the end and collects the exit status, so that 200 killed savers do not stay behind
    // as zombies.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE process_ = nullptr;
  DWORD startError_ = 0;
#else
  pid_t pid_ = -1;
  int startError_ = 0;
#endif
};

// Each cycle removes the markers, starts the savers, waits until all are at work, kills them after
// random pauses and then loads each file. Any load that fails, or a mixture of the two records,
// means that a save can be seen half done.
TEST(saveConfig, aSaveKilledAtAnyMomentLeavesOneCompleteRecord) {
#ifdef _WIN32
  const std::string saverName = "config_saver.exe";
#else
  const std::string saverName = "config_saver";
#endif
  // The saver program is expected in the same folder as the test executable.
  auto exeDir = executableDirectory();
  ASSERT_TRUE(exeDir);
  const std::string saver = joinPath(*exeDir, saverName);
  const agentConfig a = testing::saverRecordA();
  const agentConfig b = testing::saverRecordB();
  // Several savers at once, each on its own file, because starting a process is slow (most of all
  // under Wine); 50 cycles of 4 make 200 kills.
  constexpr int kSavers = 4;
  constexpr int kCycles = 50;
  tempDir dir;
  std::vector<std::string> paths, markers;
  for (int i = 0; i < kSavers; ++i) {
    paths.push_back(dir.file("agent" + std::to_string(i) + ".conf"));
    markers.push_back(dir.file("ready" + std::to_string(i)));
    // Each file starts with a complete record, so even a saver killed early leaves something that
    // has to load.
    ASSERT_TRUE(saveConfig(paths.back(), a));
  }

  // A new seed for each run spreads the kill moments over many runs. It is printed with a failure
  // so that the same pauses can be used again, though the timing of the processes still varies.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // In microseconds, so a pause lasts from 0 to 3 ms.
  std::uniform_int_distribution<int> pause(0, 3000);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(::testing::Message() << "cycle " << cycle);
    std::vector<std::unique_ptr<killableChild>> children;
    for (int i = 0; i < kSavers; ++i) {
      std::error_code ignored;
      // A marker left from the previous cycle would make the wait below end before the new saver
      // has done anything. In the first cycle there is none, and the error code overload keeps
      // that from throwing.
      fs::remove(markers[i], ignored);
      children.push_back(std::make_unique<killableChild>(std::vector<std::string>{saver, paths[i], markers[i]}));
      ASSERT_TRUE(children.back()->started()) << "start failed with code " << children.back()->startError();
    }
    // A saver has finished one save and is inside its loop once its marker exists; each is killed
    // after a pause of its own.
    for (int i = 0; i < kSavers; ++i) {
      // The wait ends when the marker appears, when the saver ends by itself, or after 60 seconds.
      // The assertion after the loop then separates the first outcome from the other two, so a
      // saver that cannot start its work does not hang the test.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(markers[i]) && children[i]->running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      ASSERT_TRUE(fs::exists(markers[i])) << "saver " << i << " did not get going";
    }
    for (auto& child : children) {
      // The children are killed one after another, so the pauses add up: the fourth runs on
      // through all four, at most 4 x 3 ms asked for, plus the time the three earlier kills take.
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
      child->kill();
    }
    for (const auto& path : paths) {
      // Read only after all savers are gone, so no save is in progress any more and the file is
      // exactly what the kill left.
      auto loaded = loadConfig(path);
      ASSERT_TRUE(loaded) << loaded.error().text();
      // Equality with one of the two whole records is required; a file that parses but has fields
      // from both would fail. The message is cut to 200 characters.
      ASSERT_TRUE(*loaded == a || *loaded == b) << "a record that was never saved: " << readFile(path).substr(0, 200);
    }
  }
  // The next save clears what the killed savers left behind (each a copy of the record).
  for (const auto& path : paths) ASSERT_TRUE(saveConfig(path, a));
  // Looks at the whole folder, so a leftover of any of the four files is found.
  for (const auto& entry : fs::directory_iterator(fsPath(dir.path())))
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
}

// Only the leftovers of savers no longer running go; a file a running saver may still be writing,
// and anything not named as a temporary file of this path, stay.
TEST(saveConfig, theNextSaveRemovesTheLeftoversOfEndedSavers) {
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  ASSERT_TRUE(saveConfig(path, withAgentID("1")));
  // Beyond any process id in use (Linux's largest is 4194304; Windows' are multiples of 4).
  const std::string ended = "4294967293";
  // The test's own process id stands for a running saver, since this process is certain to be
  // alive during the save.
  const std::string running = std::to_string(processID());
  // Temporary files are named by the target's name, a process id, a dash and a number, then .tmp.
  // Both names fit, and their process is not running.
  const std::vector<std::string> gone = {"agent.conf." + ended + "-0.tmp", "agent.conf." + ended + "-17.tmp"};
  // Each name breaks one condition: the process still runs, the ending is not .tmp, the file
  // belongs to other.conf, the part after the dash is no number, the dash and number are missing,
  // the process id is missing, or something follows .tmp.
  const std::vector<std::string> kept = {"agent.conf." + running + "-99.tmp", "agent.conf.bak",
                                         "other.conf." + ended + "-0.tmp",    "agent.conf." + ended + "-x.tmp",
                                         "agent.conf." + ended + ".tmp",      "agent.conf.-1.tmp",
                                         "agent.conf." + ended + "-0.tmp.txt"};
  for (const auto& name : gone) writeFile(dir.file(name), "agent_token: secret\n");
  for (const auto& name : kept) writeFile(dir.file(name), "agent_token: secret\n");
  ASSERT_TRUE(saveConfig(path, withAgentID("2")));
  for (const auto& name : gone) EXPECT_FALSE(fs::exists(fsPath(dir.file(name)))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(fsPath(dir.file(name)))) << name;
  EXPECT_EQ(loadConfig(path)->AgentID, "2");
}

// ---- identity ----

TEST(identity, enrolledNeedsAgentIDAndTokenNonBlank) {
  // Both values have to be more than white space, and the ideographic space (E3 80 80) counts as
  // white space. Spaces around a value do no harm, so " 17 " with " t " is enrolled.
  struct enrolledCase {
    std::string id, token;
    bool enrolled;
  };
  for (const auto& c :
       {enrolledCase{"17", "t", true}, enrolledCase{"17", "", false}, enrolledCase{"", "t", false},
        enrolledCase{" ", "t", false}, enrolledCase{"17", "\xe3\x80\x80", false}, enrolledCase{" 17 ", " t ", true}}) {
    agentConfig record;
    record.AgentID = c.id;
    record.AgentToken = c.token;
    EXPECT_EQ(isEnrolled(record), c.enrolled) << c.id << "/" << c.token;
  }
}

TEST(identity, ensureIdentityFillsOnlyBlankFields) {
  agentConfig blank;
  blank.DeviceID = "   ";
  blank.InstallID = "\xc2\xa0";
  blank.DeviceName = "\t";
  // Three kinds of blank are filled in one call: plain spaces, a no-break space and a tab.
  ensureIdentity(blank);
  EXPECT_TRUE(isUUIDv4(blank.DeviceID)) << blank.DeviceID;
  EXPECT_TRUE(isUUIDv4(blank.InstallID)) << blank.InstallID;
  // The two ids are made separately; one value used for both would still pass the format checks
  // above.
  EXPECT_NE(blank.DeviceID, blank.InstallID);
  // Without a host name there is nothing to fill in, and the blank name stays as it was.
  EXPECT_EQ(blank.DeviceName, hostName().empty() ? "\t" : hostName());

  agentConfig kept;
  kept.DeviceID = " spaced id ";
  kept.InstallID = "install";
  kept.DeviceName = " name ";
  // A copy from before the call, so the comparison covers every field and shows that values with
  // outer spaces are not trimmed either.
  const agentConfig before = kept;
  ensureIdentity(kept);
  EXPECT_EQ(kept, before);
}

TEST(identity, defaultLocations) {
  // The host is the build setting (see README); its default is the .example one.
  EXPECT_EQ(defaultAPIBaseURL(), std::string("https://") + KELVO_ACCOUNTS_HOST + "/modules/addons/cloudstorage/api");
  EXPECT_EQ(std::string(kAccountsHost), KELVO_ACCOUNTS_HOST);
  tempDir dir;
  // Points the lookup at the temporary folder, so the expected path does not depend on the
  // machine.
  testing::scopedEnv programData("ProgramData", dir.path());
  EXPECT_EQ(defaultConfigPath(), joinPath(joinPath(dir.path(), "KelvoBackup"), "agent.conf"));
}

// ---- preparing the configuration ----

TEST(prepareConfig, firstStartCreatesTheFileWithAnIdentity) {
  tempDir dir;
  // Neither the folder nor the file exists yet, as on a machine where the agent starts for the
  // first time.
  const std::string path = joinPath(joinPath(dir.path(), "KelvoBackup"), "agent.conf");
  // prepareConfig takes the lock as an argument, so a caller has to hold one before it can load or
  // save through it.
  configLock lock;
  auto record = prepareConfig(lock, path, kCompleteAndSave);
  ASSERT_TRUE(record);
  const std::string text = readFile(path);
  std::vector<std::string> expectedKeys{"api_base_url", "device_id", "install_id"};
  // Empty fields are not written, so the key is expected only where the system reports a host
  // name.
  if (!hostName().empty()) expectedKeys.push_back("device_name");
  EXPECT_EQ(keysOf(text), expectedKeys) << text;
  auto saved = loadConfig(path);
  ASSERT_TRUE(saved);
  // What the caller holds and what the next start will read have to be the same, the newly made
  // ids above all.
  EXPECT_EQ(*saved, *record);
  EXPECT_EQ(saved->APIBaseURL, defaultAPIBaseURL());
  EXPECT_TRUE(isUUIDv4(saved->DeviceID));
  EXPECT_TRUE(isUUIDv4(saved->InstallID));
  EXPECT_NE(saved->DeviceID, saved->InstallID);
  EXPECT_EQ(saved->DeviceName, hostName());
}

TEST(prepareConfig, eachPolicyFollowsItsRowWhenTheFileIsMissing) {
  struct row {
    const char* name;
    preparePolicy policy;
    // Expected results of a row: whether a record comes back, whether the file exists afterwards,
    // and whether the default address was filled in.
    bool record, saved, defaultURL;
  };
  const row rows[] = {
      {"the start-up completes and saves", kCompleteAndSave, true, true, true},
      {"the sign-in page completes and saves", kCompleteAndSave, true, true, true},
      {"copying the device id completes the identity and saves", kCompleteIdentityAndSave, true, true, false},
      {"the enrollment request completes without saving", kCompleteWithoutSaving, true, false, true},
      {"the status refresh reads, adding missing ids", kReadAddingMissingIDs, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new folder for each row, since a file saved by one policy would no longer be missing for
    // the next.
    tempDir dir;
    const std::string path = dir.file("agent.conf");
    configLock lock;
    auto record = prepareConfig(lock, path, r.policy);
    ASSERT_EQ(record.has_value(), r.record);
    EXPECT_EQ(fs::exists(path), r.saved);
    // The status refresh returns no record for a missing file, so there are no fields left to
    // check.
    if (!record) continue;
    EXPECT_EQ(record->APIBaseURL, r.defaultURL ? defaultAPIBaseURL() : "");
    EXPECT_TRUE(isUUIDv4(record->DeviceID));
    EXPECT_TRUE(isUUIDv4(record->InstallID));
    if (r.saved) {
      EXPECT_EQ(loadConfig(path).value(), *record);
    }
    // With the identity completed but no address, the save still writes the key with an empty
    // value, and a later start can fill it in.
    if (!r.policy.fillDefaultAPI && r.saved) {
      EXPECT_NE(readFile(path).find("api_base_url: \"\"\n"), std::string::npos);
    }
  }
}

TEST(prepareConfig, invalidYAMLIsReplacedByAFreshRecordExceptOnStatusRefresh) {
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  // The device id line is readable by itself, but the unclosed list on the next line fails the
  // whole file, so the id cannot be carried over.
  const std::string broken = "device_id: 5b0c2f4e-8d1a-4f6b-9c3e-7a2d1e0f4b6c\nagent_id: [broken\n";
  writeFile(path, broken);
  configLock lock;
  // This has to run first: the second call replaces the broken file, and the refresh is shown to
  // leave it untouched only while it is still there.
  EXPECT_FALSE(prepareConfig(lock, path, kReadAddingMissingIDs));
  EXPECT_EQ(readFile(path), broken);  // nothing written

  auto record = prepareConfig(lock, path, kCompleteAndSave);
  ASSERT_TRUE(record);
  EXPECT_NE(record->DeviceID, "5b0c2f4e-8d1a-4f6b-9c3e-7a2d1e0f4b6c");  // the old identity is lost
  EXPECT_TRUE(isUUIDv4(record->DeviceID));
  EXPECT_EQ(loadConfig(path).value(), *record);
}

TEST(prepareConfig, unknownKeysAreGoneAfterTheNextSave) {
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  // The file lacks the ids and the address, so preparing it has to save, and the save writes only
  // the keys the record knows.
  writeFile(path, "schedule: nightly\nagent_id: \"17\"\nextra: [1, 2]\n");
  configLock lock;
  auto record = prepareConfig(lock, path, kCompleteAndSave);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->AgentID, "17");
  const std::string text = readFile(path);
  EXPECT_EQ(text.find("schedule"), std::string::npos) << text;
  EXPECT_EQ(text.find("extra"), std::string::npos) << text;
  EXPECT_NE(text.find("agent_id: \"17\"\n"), std::string::npos) << text;
}

TEST(prepareConfig, onlyABlankDeviceIDIsReplaced) {
  struct idCase {
    std::string stored;
    // Whether a new id is expected in place of the stored one.
    bool replaced;
  };
  for (const auto& c : {idCase{"   ", true}, idCase{"\xe3\x80\x80", true}, idCase{" spaced id ", false}}) {
    SCOPED_TRACE(c.stored);
    tempDir dir;
    const std::string path = dir.file("agent.conf");
    agentConfig stored;
    // The other fields stay empty, so each case has something to complete and is saved; " spaced
    // id " thus has to survive being written back and not merely being left alone.
    stored.DeviceID = c.stored;
    ASSERT_TRUE(saveConfig(path, stored));
    configLock lock;
    auto record = prepareConfig(lock, path, kCompleteAndSave);
    ASSERT_TRUE(record);
    // Reads from the file and not from the returned record, as the saved id is the one later
    // starts will use.
    const std::string onDisk = loadConfig(path).value().DeviceID;
    if (c.replaced) {
      EXPECT_TRUE(isUUIDv4(onDisk)) << onDisk;
    } else {
      EXPECT_EQ(onDisk, c.stored);
    }
  }
}

TEST(prepareConfig, statusRefreshSavesOnlyToCompleteTheIdentity) {
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  // A complete identity: the file is left exactly as it is, unknown key included.
  const std::string complete =
      "device_id: c0ffee00-1234-4abc-8def-0123456789ab\ninstall_id: b\nother: kept\napi_base_url: \"\"\n";
  // Both ids are present, so nothing is missing for this policy; the empty address and the unknown
  // key alone are no reason to save.
  writeFile(path, complete);
  configLock lock;
  auto record = prepareConfig(lock, path, kReadAddingMissingIDs);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->DeviceID, "c0ffee00-1234-4abc-8def-0123456789ab");
  EXPECT_EQ(record->APIBaseURL, "");
  // Compares the bytes, since any save would have dropped the key "other".
  EXPECT_EQ(readFile(path), complete);

  // A missing install id is made and saved; the default URL is still not applied.
  writeFile(path, "device_id: c0ffee00-1234-4abc-8def-0123456789ab\nother: dropped\n");
  record = prepareConfig(lock, path, kReadAddingMissingIDs);
  ASSERT_TRUE(record);
  EXPECT_TRUE(isUUIDv4(record->InstallID));
  EXPECT_EQ(loadConfig(path).value(), *record);
  // The save needed for the new install id also drops the unknown key, which shows that the file
  // was written this time.
  EXPECT_EQ(readFile(path).find("other"), std::string::npos);
  EXPECT_EQ(record->APIBaseURL, "");
}

// The refresh parses the file again only when its size or modification time changed, or the tray
// saved it; what it reports is otherwise the same.
TEST(prepareConfig, statusRefreshRereadsOnlyAChangedFile) {
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  // Each call takes and releases a lock of its own, so what is remembered about the file has to
  // outlast both the lock and the call.
  auto refresh = [&] {
    configLock lock;
    return prepareConfig(lock, path, kReadAddingMissingIDs);
  };
  // Both ids are there, so the refresh does not save by itself, which would change the very time
  // and size the test controls.
  writeFile(path, "device_id: d-1\ninstall_id: i-1\nagent_id: \"11\"\n");
  const auto stamp = fs::last_write_time(fsPath(path));
  EXPECT_EQ(refresh()->AgentID, "11");

  // Same size and time: taken as unchanged.
  writeFile(path, "device_id: d-1\ninstall_id: i-1\nagent_id: \"22\"\n");
  // The new content has the same length, and the old time is put back, so neither sign of a change
  // is left. The refresh then still reports 11 although the file says 22.
  fs::last_write_time(fsPath(path), stamp);
  EXPECT_EQ(refresh()->AgentID, "11");

  // Another time, or another size: read again.
  fs::last_write_time(fsPath(path), stamp + std::chrono::seconds(2));
  // Only the time differs now, by two seconds, which also shows on file systems with coarse time
  // stamps.
  EXPECT_EQ(refresh()->AgentID, "22");
  writeFile(path, "device_id: d-1\ninstall_id: i-1\nagent_id: \"333\"\n");
  // The time is set to the one last seen, so the extra digit of "333", one byte more, is the only
  // difference.
  fs::last_write_time(fsPath(path), stamp + std::chrono::seconds(2));
  EXPECT_EQ(refresh()->AgentID, "333");

  // A save by the tray is seen even where it keeps both.
  agentConfig saved = *loadConfig(path);
  // Has as many digits as the value before, as does "666" below, so the ids do not change the
  // file's size from one of these saves to the next.
  saved.AgentID = "555";
  ASSERT_TRUE(saveConfig(path, saved));
  const auto savedStamp = fs::last_write_time(fsPath(path));
  EXPECT_EQ(refresh()->AgentID, "555");
  saved.AgentID = "666";
  ASSERT_TRUE(saveConfig(path, saved));
  // Size and time are now those already seen with 555. That 666 is still reported means that
  // saveConfig itself marks what was remembered as out of date.
  fs::last_write_time(fsPath(path), savedStamp);
  EXPECT_EQ(refresh()->AgentID, "666");

  // A file gone or broken is reported as before.
  fs::remove(fsPath(path));
  // The remembered record must not be handed out once the file is gone, nor when its new content
  // cannot be parsed.
  EXPECT_FALSE(refresh());
  writeFile(path, "device_id: [\n");
  EXPECT_FALSE(refresh());
}

TEST(prepareConfig, enrollPostLeavesTheFileAlone) {
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  const std::string original = "agent_id: \"17\"\n";
  writeFile(path, original);
  configLock lock;
  // The address and the ids are completed in the returned record only; the file still holds just
  // the agent id afterwards.
  auto record = prepareConfig(lock, path, kCompleteWithoutSaving);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->AgentID, "17");
  EXPECT_EQ(record->APIBaseURL, defaultAPIBaseURL());
  EXPECT_TRUE(isUUIDv4(record->DeviceID));
  EXPECT_EQ(readFile(path), original);
}

TEST(prepareConfig, concurrentLoadChangeSaveLosesNoField) {
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  std::string deviceID;
  {
    configLock lock;
    // The device id is made before the threads start, so all of them load the same one and any
    // later change can be noticed.
    deviceID = prepareConfig(lock, path, kCompleteAndSave).value().DeviceID;
  }
  // Each thread writes one field of its own. A field that goes back to an older value can then
  // only come from another thread saving a stale record.
  std::string agentConfig::* const fields[] = {&agentConfig::ClientID,    &agentConfig::AgentID,
                                               &agentConfig::AgentToken,  &agentConfig::EnrollmentToken,
                                               &agentConfig::EnrollEmail, &agentConfig::EnrollPassword};
  // All of these policies save. The index (t + round) % 3 moves on each round, so thread 1 uses
  // entry 1 in round 0, entry 2 in round 1 and entry 0 in round 2, and different policies meet.
  const preparePolicy policies[] = {kCompleteAndSave, kCompleteIdentityAndSave, kCompleteAndSave};
  constexpr int kRounds = 30;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::size(fields); ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is shared by reference and outlives them through the join below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Held from the load to the save. With a lock for each step alone, two threads could load
        // the same record, and the later save would undo the field the earlier one had written.
        configLock lock;
        auto record = prepareConfig(lock, path, policies[(t + round) % std::size(policies)]);
        // No assertion in the thread: if a load fails, the thread stops, its last round is missing
        // from the file, and the final comparison reports it.
        if (!record) return;
        (*record).*fields[t] = "thread " + std::to_string(t) + " round " + std::to_string(round);
        (void)saveConfig(path, *record);
      }
    });
  }
  // All threads have to be finished before the file is read, as the check expects the value of the
  // last round from each.
  for (auto& thread : threads) thread.join();
  auto final = loadConfig(path);
  ASSERT_TRUE(final);
  // An unchanged id shows that no thread ever took the file for missing or broken, which would
  // have led to a fresh record.
  EXPECT_EQ(final->DeviceID, deviceID);
  // With 30 rounds the last is number 29, so the first field has to read "thread 0 round 29". An
  // earlier number would be a lost update.
  for (size_t t = 0; t < std::size(fields); ++t)
    EXPECT_EQ((*final).*fields[t], "thread " + std::to_string(t) + " round " + std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace kelvo
