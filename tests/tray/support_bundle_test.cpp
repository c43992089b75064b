// The support bundle: agent.conf's secrets redacted (a table of odd YAML), the zip read back, new files never
// replacing.
#include "tray/support_bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/host.h"
#include "test_support.h"
#include "zip_reader.h"

namespace kelvo {
namespace {

using testing::readFile;
using testing::readZip;
using testing::tempDir;
using testing::writeFile;

TEST(secretKeys, theAgentsSecretsAndTheirKinAreSecret) {
  for (const char* key :
       {"agent_token", "enrollment_token", "enroll_password", "Agent_Token", "api_secret", "PASSWORD"})
    EXPECT_TRUE(isSecretKey(key)) << key;
  // Identifiers and addresses are what support needs to see, so they must not be caught; the empty
  // key is no secret either.
  for (const char* key : {"agent_id", "device_id", "api_base_url", "client_id", "note", ""})
    EXPECT_FALSE(isSecretKey(key)) << key;
}

// Each row compares the whole output, so a change to line ends, indentation, key quoting or a
// neighbouring key fails just as a leaked secret does.
TEST(agentConfigRedaction, everySecretValueIsReplacedAndTheRestKept) {
  // The quotes belong to the replacement, whatever quoting the value had: agent_token: 'x' and
  // agent_token: x both become agent_token: "<redacted>".
  const std::string r = "\"<redacted>\"";
  struct row {
    const char* name;
    std::string in;
    std::string want;
  };
  // How far a replacement reaches depends on where the secret stands. In block style it takes the
  // rest of the line, a trailing comment included, and any continuation lines, so a block scalar
  // shrinks to one line. In a flow mapping it stops at the comma or bracket that ends the value.
  // In a comment it runs to the line's end, which is why "(before May)" goes too. Empty values
  // stay as written, so support can tell an unset secret from a set one.
  const std::vector<row> rows = {
      {"the three secrets, plain",
       "api_base_url: https://api.example\nagent_id: \"17\"\nagent_token: tok-4f9a2c\nenrollment_token: enr-77a1\n"
       "enroll_password: hunter2hunter\ndevice_id: d-1\n",
       "api_base_url: https://api.example\nagent_id: \"17\"\nagent_token: " + r + "\nenrollment_token: " + r +
           "\nenroll_password: " + r + "\ndevice_id: d-1\n"},
      {"double quotes holding a # and a comment after", "agent_token: \"ab#cd: ef\" # set at sign-in\n",
       "agent_token: " + r + "\n"},
      {"single quotes with a doubled quote", "enrollment_token: 'it''s-a-secret'\n", "enrollment_token: " + r + "\n"},
      {"a quoted key", "\"agent_token\": xyz12345\n'enroll_password' : pw-9876\n",
       "\"agent_token\": " + r + "\n'enroll_password' : " + r + "\n"},
      {"the secret's name as a value stays", "note: agent_token\nlabel: \"enroll_password\"\nagent_token: s3cr3t-v\n",
       "note: agent_token\nlabel: \"enroll_password\"\nagent_token: " + r + "\n"},
      {"a commented-out old secret", "# agent_token: old-secret-99\n  #enroll_password: old-pw-1\nagent_id: \"5\"\n",
       "# agent_token: " + r + "\n  #enroll_password: " + r + "\nagent_id: \"5\"\n"},
      {"empty secrets stay empty", "agent_token: \"\"\nenrollment_token: ''\nenroll_password:\nagent_id: \"\"\n",
       "agent_token: \"\"\nenrollment_token: ''\nenroll_password:\nagent_id: \"\"\n"},
      {"a block scalar with its lines", "enroll_password: |\n  line-one-secret\n\n  line-two-secret\ndevice_id: d1\n",
       "enroll_password: " + r + "\ndevice_id: d1\n"},
      {"a plain value going on over two lines", "agent_token: first-part\n  second-part\nagent_id: \"9\"\n",
       "agent_token: " + r + "\nagent_id: \"9\"\n"},
      {"a value on the next line", "agent_token:\n  below-the-key\nagent_id: \"9\"\n",
       "agent_token: " + r + "\nagent_id: \"9\"\n"},
      {"Windows line ends kept", "agent_token: abcd1234\r\nagent_id: \"5\"\r\n",
       "agent_token: " + r + "\r\nagent_id: \"5\"\r\n"},
      {"nested under another key", "credentials:\n  agent_token: nested-secret\n  agent_id: \"3\"\n",
       "credentials:\n  agent_token: " + r + "\n  agent_id: \"3\"\n"},
      {"in a list item, its siblings kept", "- agent_token: seq-secret-1\n  agent_id: \"4\"\n",
       "- agent_token: " + r + "\n  agent_id: \"4\"\n"},
      {"any letter case", "Agent_Token: mixed-case-1\n", "Agent_Token: " + r + "\n"},
      {"a key written with an escape", "\"agent\\x5ftoken\": escaped-secret\n", "\"agent\\x5ftoken\": " + r + "\n"},
      {"no secrets at all", "agent_id: \"17\"\ndevice_id: d-2\n", "agent_id: \"17\"\ndevice_id: d-2\n"},
      {"no line end at the end", "agent_token: last-line-secret", "agent_token: " + r},
      {"a secret in the comment after a harmless key", "api_base_url: https://x # agent_token: abc-123\n",
       "api_base_url: https://x # agent_token: " + r + "\n"},
      {"an old secret written with = in a comment", "device_id: d-1 # old: enroll_password=hunter2\n",
       "device_id: d-1 # old: enroll_password=" + r + "\n"},
      {"a whole-line comment with = and prose after", "# old: enroll_password=hunter2 (before May)\n",
       "# old: enroll_password=" + r + "\n"},
      {"a comment after a list item", "- agent_id: \"4\" # agent_token: seq-old-1\n",
       "- agent_id: \"4\" # agent_token: " + r + "\n"},
      {"a # inside quotes is no comment", "note: \"see # agent_token: below\"\nlabel: 'it''s # enroll_password'\n",
       "note: \"see # agent_token: below\"\nlabel: 'it''s # enroll_password'\n"},
      {"a # inside a word is no comment", "api_base_url: https://x/#agent_token\n",
       "api_base_url: https://x/#agent_token\n"},
      {"a flow mapping", "{agent_token: flow-secret-1, agent_id: 3}\n", "{agent_token: " + r + ", agent_id: 3}\n"},
      {"a flow mapping under a key, the secret last and quoted", "creds: {agent_id: 3, enroll_password: 'p, w}x'}\n",
       "creds: {agent_id: 3, enroll_password: " + r + "}\n"},
      {"a flow mapping's secret holding a nested one", "creds: {agent_token: {a: bcde}, b: [1, 2]}\n",
       "creds: {agent_token: " + r + ", b: [1, 2]}\n"},
      {"a flow mapping in a flow list, then a comment", "- [{enrollment_token: \"e,1\"}] # enrollment_token: e-2\n",
       "- [{enrollment_token: " + r + "}] # enrollment_token: " + r + "\n"},
  };
  // A refused row ends the test, since there is no text to compare; a wrong text is reported and
  // the remaining rows still run.
  for (const row& c : rows) {
    Result<std::string> got = redactAgentConfig(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Redaction must fail as a whole here rather than return text that is only partly redacted.
TEST(agentConfigRedaction, whatCannotBeShownFreeOfSecretsIsRefused) {
  struct row {
    const char* name;
    std::string in;
  };
  // The anchor row shows why replacing the value under the secret's key is not enough: backup: *t
  // stands for the same secret under a harmless name.
  const std::vector<row> rows = {
      {"a flow mapping over several lines", "{agent_token:\n  multi-line-flow}\n"},
      {"not YAML at all", "agent_token: [unclosed\n"},
      {"an anchor that carries the secret elsewhere", "agent_token: &t anchored-secret\nbackup: *t\n"},
      {"a secret as a complex key's value", "? agent_token\n: complex-secret\n"},
  };
  for (const row& c : rows) {
    Result<std::string> got = redactAgentConfig(c.in);
    // The text is read only when there is one; if a row is wrongly accepted, the message shows
    // what came out.
    EXPECT_FALSE(got) << c.name << " gave: " << (got ? *got : "");
  }
}

TEST(supportZip, theEntriesReadBackWithTheirContent) {
  tempDir dir;
  std::string big;
  // The product is unsigned because it reaches about 2.4 billion at the last index, too much for a
  // 32-bit int. The letters step by 15 (a, p, e, t) and repeat every 26, so the text compresses
  // well.
  for (unsigned i = 0; i < 300000; ++i) big += static_cast<char>('a' + (i * 7919u) % 26);
  // Besides ordinary text the entries cover an empty file, a large one and raw bytes. The last is
  // built with an explicit length of 3, since its leading zero byte would otherwise end the string
  // at once.
  const std::vector<zipEntry> entries = {{"about.txt", "Kelvo Backup tray 1.2.3\n"},
                                         {"empty.txt", ""},
                                         {"tray.log", big},
                                         {"bytes.bin", std::string("\0\xff\x01", 3)}};
  Result<std::string> zip = makeZip(entries, std::time(nullptr));
  ASSERT_TRUE(zip) << zip.error().text();
  // The whole archive, headers and all four entries included, must be smaller than tray.log alone,
  // which could not be so if that entry were merely stored.
  EXPECT_LT(zip->size(), big.size());  // deflated
  const std::string path = dir.file("bundle.zip");
  writeFile(path, *zip);
  const auto back = readZip(path);
  // With equal counts and every expected name found below, the archive can hold no additional
  // entry.
  ASSERT_EQ(back.size(), entries.size());
  for (const zipEntry& e : entries) {
    ASSERT_TRUE(back.count(e.Name)) << e.Name;
    EXPECT_EQ(back.at(e.Name), e.Content) << e.Name;
  }
}

// A taken name gets a number between stem and extension, counting from 2, and the path returned is
// the one really used, so callers must take it from the result instead of building it themselves.
TEST(supportFiles, aNewFileNeverReplacesOneOfTheSameName) {
  tempDir dir;
  Result<std::string> first = writeNewFile(dir.path(), "kelvo-support-2026-12-16", ".zip", "one");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, dir.file("kelvo-support-2026-12-16.zip"));
  Result<std::string> second = writeNewFile(dir.path(), "kelvo-support-2026-12-16", ".zip", "two");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, dir.file("kelvo-support-2026-12-16 (2).zip"));
  Result<std::string> third = writeNewFile(dir.path(), "kelvo-support-2026-12-16", ".zip", "three");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, dir.file("kelvo-support-2026-12-16 (3).zip"));
  // The contents are read only after all three writes, so a later write that touched an earlier
  // file would show.
  EXPECT_EQ(readFile(*first), "one");
  EXPECT_EQ(readFile(*second), "two");
  EXPECT_EQ(readFile(*third), "three");
}

// Both paths are plain text and the test makes none of these folders, so Windows and POSIX rows
// run on every platform; caseMatters selects the way of comparing.
TEST(supportFiles, aFolderIsWrittenOnlyWhereItsOwnPathLeads) {
  struct row {
    const char* name;
    std::string expected;
    std::string reached;
    bool caseMatters;
    bool same;
  };
  // A Windows final path carries a prefix that has to be taken off before comparing: \\?\C:\Users
  // becomes C:\Users, and \\?\UNC\srv\home becomes \\srv\home. A final separator is ignored, but
  // names must match whole, so Desktop2 is not Desktop. An empty reached path, meaning the final
  // path is unknown, is refused.
  const std::vector<row> rows = {
      {"the Desktop itself", "C:\\Users\\ann\\Desktop", "\\\\?\\C:\\Users\\ann\\Desktop", false, true},
      {"letter case and a final separator", "C:\\Users\\Ann\\Desktop\\", "\\\\?\\c:\\users\\ann\\DESKTOP", false, true},
      {"a redirected Desktop on a share", "\\\\srv\\home\\ann\\Desktop", "\\\\?\\UNC\\srv\\home\\ann\\Desktop", false,
       true},
      {"a file made in it", "C:\\Users\\ann\\Desktop\\k.zip", "\\\\?\\C:\\Users\\ann\\Desktop\\k.zip", false, true},
      {"a junction to a system folder", "C:\\Users\\ann\\Desktop", "\\\\?\\C:\\Windows\\System32", false, false},
      {"a junction above the Desktop", "C:\\Users\\ann\\Desktop", "\\\\?\\C:\\ProgramData\\Desktop", false, false},
      {"a file that landed elsewhere", "C:\\Users\\ann\\Desktop\\k.zip", "\\\\?\\C:\\Windows\\k.zip", false, false},
      {"a longer name is another folder", "C:\\Users\\ann\\Desktop", "\\\\?\\C:\\Users\\ann\\Desktop2", false, false},
      {"an unknown final path", "C:\\Users\\ann\\Desktop", "", false, false},
      {"POSIX: the folder itself", "/home/ann/data", "/home/ann/data", true, true},
      {"POSIX: a final slash", "/home/ann/data/", "/home/ann/data", true, true},
      {"POSIX: letter case matters", "/home/ann/Data", "/home/ann/data", true, false},
      {"POSIX: a link to elsewhere", "/home/ann/data", "/etc/cron.d", true, false},
      {"POSIX: the root", "/", "/", true, true},
  };
  for (const row& c : rows) {
    const Status got = checkReachedPath(c.expected, c.reached, c.caseMatters);
    EXPECT_EQ(static_cast<bool>(got), c.same) << c.name;
    if (!got) {
      // A refusal must name the folder that was asked for, so that the message tells the user
      // which one is meant.
      EXPECT_NE(got.error().text().find(c.expected), std::string::npos) << c.name;
    }
  }
}

// A Desktop on a subst or network drive: the final path names the folder or share the drive stands
// for. Only the letter is translated; a junction or link anywhere after it is still refused.
TEST(supportFiles, aDrivesMappingIsFollowedButNothingElse) {
  // A mapping may lead to another mapped drive, so translation repeats: T:\Desktop becomes
  // Z:\projects\Desktop, then \\srv\home\projects\Desktop. L and M lead back to each other, so the
  // repetition needs an end of its own. The separator closing S's target must not be doubled when
  // \Desktop is joined to it.
  const std::vector<driveMapping> drives = {
      {'Z', "\\\\srv\\home"},  // a network drive
      {'S', "C:\\work\\"},     // a subst drive, written with a final separator
      {'T', "Z:\\projects"},   // a subst drive onto the network drive
      {'L', "M:\\"},           // two subst drives standing for each other
      {'M', "L:\\"},
  };
  struct row {
    const char* name;
    std::string expected;
    std::string reached;
    bool same;
  };
  // In the rows with a junction or link, the drive letter translates correctly and the difference
  // lies after it: Z:\Users\ann\Desktop becomes \\srv\home\Users\ann\Desktop, which is not the bob
  // folder that was reached. The home2 row shows that matching the start of the share's name is
  // not enough. Z:Desktop is, on Windows, relative to the drive's current folder, so the mapping
  // must not be applied to it.
  const std::vector<row> rows = {
      {"a Desktop on a network drive", "Z:\\Users\\ann\\Desktop", "\\\\?\\UNC\\srv\\home\\Users\\ann\\Desktop", true},
      {"a file made there", "Z:\\Desktop\\k.zip", "\\\\?\\UNC\\srv\\home\\Desktop\\k.zip", true},
      {"the network drive's root", "Z:\\", "\\\\?\\UNC\\srv\\home", true},
      {"a Desktop on a subst drive", "S:\\Desktop", "\\\\?\\C:\\work\\Desktop", true},
      {"a subst drive onto a network drive", "T:\\Desktop", "\\\\?\\UNC\\srv\\home\\projects\\Desktop", true},
      {"letter case differs throughout", "z:\\USERS\\ann\\desktop\\", "\\\\?\\UNC\\SRV\\Home\\Users\\Ann\\Desktop",
       true},
      {"a plain local Desktop beside mappings", "C:\\Users\\ann\\Desktop", "\\\\?\\C:\\Users\\ann\\Desktop", true},
      {"a junction in the middle of a network Desktop", "Z:\\Users\\ann\\Desktop",
       "\\\\?\\UNC\\srv\\home\\Users\\bob\\Desktop", false},
      {"a junction on a subst drive to a system folder", "S:\\Desktop", "\\\\?\\C:\\Windows\\System32", false},
      {"a link at the end", "Z:\\Desktop\\k.zip", "\\\\?\\UNC\\srv\\home\\Desktop\\other.zip", false},
      {"another drive's mapping does not apply", "C:\\Users\\ann\\Desktop",
       "\\\\?\\UNC\\srv\\home\\Users\\ann\\Desktop", false},
      {"the share's name must match whole", "Z:\\Desktop", "\\\\?\\UNC\\srv\\home2\\Desktop", false},
      {"a letter without a separator after it is no drive path", "Z:Desktop", "\\\\?\\UNC\\srv\\home\\Desktop", false},
      {"drives standing for each other end, refused", "L:\\Desktop", "\\\\?\\C:\\Desktop", false},
  };
  for (const row& c : rows) {
    // Letter case is ignored throughout, in the mapped part as well as in the rest of the path.
    const Status got = checkReachedPath(c.expected, c.reached, false, drives);
    EXPECT_EQ(static_cast<bool>(got), c.same) << c.name;
  }
  // Without the mappings the same network Desktop is refused: the translation is what lets it through.
  EXPECT_FALSE(checkReachedPath(rows[0].expected, rows[0].reached, false));
}

// writeNewFile does not create the folder it is given; a missing one comes back as an error.
TEST(supportFiles, aMissingFolderIsAnError) {
  tempDir dir;
  Result<std::string> got = writeNewFile(dir.file("no-such-folder"), "kelvo-support", ".zip", "x");
  EXPECT_FALSE(got);
}

// The time is built with mktime, which reads its fields as local time, so the expected date holds
// in whatever zone the test runs.
TEST(supportFiles, theNameCarriesTheLocalDate) {
  std::tm t{};
  // tm counts years from 1900 and months from 0, so 126 and 11 stand for December 2026.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 16;
  // Noon keeps the date well away from midnight, so an hour's shift for summer time could not
  // change it.
  t.tm_hour = 12;
  // A negative value leaves it to mktime to find out whether summer time applies.
  t.tm_isdst = -1;
  EXPECT_EQ(supportBundleStem(std::mktime(&t)), "kelvo-support-2026-12-16");
}

// GoogleTest builds a new fixture for each test, so a test may change sources freely. Neither
// agent.conf nor tray.log exists until the test writes it.
class supportEntriesTest : public ::testing::Test {
 protected:
  // Gathers the entries by name for lookup. A map would silently merge two entries of the same
  // name, so a repeated name is reported before it is stored.
  std::map<std::string, std::string> entries(const supportSources& sources) {
    std::map<std::string, std::string> out;
    // The loop keeps the returned list alive until it ends, and e is a non-const reference so that
    // the content can be moved out instead of copied.
    for (zipEntry& e : supportEntries(sources, std::time(nullptr))) {
      EXPECT_EQ(out.count(e.Name), 0u) << e.Name;
      out[e.Name] = std::move(e.Content);
    }
    return out;
  }
  // Has to stay declared before sources: members are initialized in declaration order, and the
  // paths in sources are made from dir.
  tempDir dir;
  // The configuration and the log are given as paths and read when the entries are made, while the
  // last job's record is passed as text.
  supportSources sources{.ConfigPath = dir.file("agent.conf"),
                         .LogPath = dir.file("tray.log"),
                         .LastJobRecord = "{\"id\": \"j1\", \"status\": \"failed\"}\n",
                         .Version = "1.2.3",
                         .System = "Windows 11 Pro 23H2, build 22631.2861"};
};

TEST_F(supportEntriesTest, everythingSupportAsksForWithTheSecretsReplaced) {
  writeFile(sources.ConfigPath, "agent_id: \"17\"\nagent_token: tok-very-secret\n");
  writeFile(sources.LogPath, "2026-12-16 10:00:00.000  onReady: enrolled=true\n");
  const auto got = entries(sources);
  // Exactly four: had the configuration been left out, a note would stand in its place and
  // agent.conf would be missing.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got.at("about.txt").find("Kelvo Backup tray 1.2.3\n"), std::string::npos);
  EXPECT_NE(got.at("about.txt").find("System: Windows 11 Pro 23H2, build 22631.2861\n"), std::string::npos);
  EXPECT_EQ(got.at("tray.log"), "2026-12-16 10:00:00.000  onReady: enrolled=true\n");
  EXPECT_EQ(got.at("recovery-job.json"), sources.LastJobRecord);
  EXPECT_EQ(got.at("agent.conf"), "agent_id: \"17\"\nagent_token: \"<redacted>\"\n");
  // The secret is looked for in every entry, not just agent.conf, because another entry could
  // repeat it.
  for (const auto& [name, content] : got) EXPECT_EQ(content.find("tok-very-secret"), std::string::npos) << name;
}

// A flow mapping spread over several lines is one of the forms redactAgentConfig refuses. The
// bundle is still made, with a note in place of the file.
TEST_F(supportEntriesTest, aConfigThatCannotBeRedactedIsLeftOutWithTheReason) {
  writeFile(sources.ConfigPath, "{agent_token:\n  flow-secret-1}\n");
  writeFile(sources.LogPath, "x\n");
  const auto got = entries(sources);
  EXPECT_EQ(got.count("agent.conf"), 0u);
  ASSERT_EQ(got.count("agent-conf-left-out.txt"), 1u);
  // The note is covered too: a reason that quoted the offending line would give the secret away.
  for (const auto& [name, content] : got) EXPECT_EQ(content.find("flow-secret-1"), std::string::npos) << name;
}

// Neither file is written and the job record is cleared, so all three optional sources are absent
// at once.
TEST_F(supportEntriesTest, missingFilesAndNoJobAreSaidInAbout) {
  sources.LastJobRecord.clear();
  const auto got = entries(sources);
  // Only about.txt remains: an absent source gets a line there, not an empty entry of its own.
  ASSERT_EQ(got.size(), 1u);
  const std::string& about = got.at("about.txt");
  EXPECT_NE(about.find("tray.log: not found"), std::string::npos) << about;
  EXPECT_NE(about.find("agent.conf: not found"), std::string::npos) << about;
  EXPECT_NE(about.find("recovery jobs: none"), std::string::npos) << about;
}

// The log is cut to its last kLogTailBytes, and the line broken by the cut is dropped, so the tail
// can be slightly shorter than the limit.
TEST_F(supportEntriesTest, aLongLogGivesItsLastWholeLines) {
  std::string log;
  // The loop ends by size, not by line count, so the log exceeds the limit by at least 100000
  // bytes whatever kLogTailBytes is.
  for (int i = 0; log.size() < kLogTailBytes + 100000; ++i) log += "line " + std::to_string(i) + " of the tray log\n";
  writeFile(sources.LogPath, log);
  // Copied rather than bound as a reference, because the map returned by entries() is gone once
  // this line ends.
  const std::string tail = entries(sources).at("tray.log");
  EXPECT_LE(tail.size(), kLogTailBytes);
  // A line here is far shorter than 100 bytes, so dropping a broken one costs less than that; a
  // larger gap would mean that whole lines were lost.
  EXPECT_GT(tail.size(), kLogTailBytes - 100);
  EXPECT_EQ(tail.rfind("line ", 0), 0u);  // starts at a whole line
  // The tail must equal the end of the log byte for byte, so no newest line is missing and no
  // marker is added where the log was cut.
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

}  // namespace
}  // namespace kelvo
