// Listing USB disks through a stand-in powershell answering with the shapes Get-Disk | ConvertTo-Json prints.
#include <gtest/gtest.h>

#include "disk_printers.h"
#include "test_support.h"
#include "writer/disk_list.h"

namespace kelvo {
namespace {

using testing::fakeTools;
using testing::fixturePath;

// The listing script as PowerShell must receive it, written out independently of the code.
const char* const kExpectedScript =
    "\n"
    "$disks = Get-Disk | Where-Object { $_.BusType -eq 'USB' -and $_.OperationalStatus -eq 'Online' } | "
    "ForEach-Object {\n"
    "    [pscustomobject]@{\n"
    "        number = $_.Number\n"
    "        name = $_.FriendlyName\n"
    "        size_bytes = $_.Size\n"
    "        partition_style = $_.PartitionStyle\n"
    "        is_boot = $_.IsBoot\n"
    "        is_system = $_.IsSystem\n"
    "    }\n"
    "}\n"
    "$disks | ConvertTo-Json -Depth 3\n";

const recoveryDisk kSanDisk{1, "SanDisk Cruzer Blade", 15631122432, "MBR"};
const recoveryDisk kKingston{2, "Kingston DataTraveler 3.0", 31004295168, "GPT"};

class diskListTest : public ::testing::Test {
 protected:
  diskListTest() { tools.install("powershell"); }
  fakeTools tools;
};

TEST_F(diskListTest, theScriptReachesPowerShellIntact) {
  tools.script("powershell", "cat " + fixturePath("recovery/get_disk_two.json"));
  ASSERT_TRUE(listRemovableDisks());
  auto calls = tools.calls("powershell");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-NoProfile", "-Command", kExpectedScript}));
}

TEST_F(diskListTest, arraySingleObjectAndNothing) {
  struct row {
    std::string script;
    std::vector<recoveryDisk> want;
    std::string errorPrefix;
  };
  const std::vector<row> rows = {
      {"cat " + fixturePath("recovery/get_disk_two.json"), {kSanDisk, kKingston}, ""},
      {"cat " + fixturePath("recovery/get_disk_one.json"), {{1, "SanDisk Cruzer Blade", 15631122432, "RAW"}}, ""},
      // No USB disk: nothing printed, and both readings fail on the empty text.
      {"", {}, "failed to parse disk list: [json.exception.parse_error.101] parse error at line 1, column 1"},
      // A warning on the error stream ahead of the JSON spoils the combined text.
      {"err WARNING: The names of some imported commands include unapproved verbs.\ncat " +
           fixturePath("recovery/get_disk_one.json"),
       {},
       "failed to parse disk list: "},
  };
  for (const auto& r : rows) {
    tools.script("powershell", r.script);
    auto disks = listRemovableDisks();
    if (r.errorPrefix.empty()) {
      ASSERT_TRUE(disks) << r.script << ": " << disks.error().text();
      EXPECT_EQ(*disks, r.want) << r.script;
    } else {
      ASSERT_FALSE(disks) << r.script;
      EXPECT_TRUE(disks.error().text().starts_with(r.errorPrefix)) << disks.error().text();
      EXPECT_NE(disks.error().cause(), nullptr) << r.script;  // the reader's error is wrapped
    }
  }
}

// A disk Windows starts from or keeps its system on is never offered, however it is attached; a large
// disk is (the page warns about it).
TEST_F(diskListTest, bootAndSystemDisksAreNeverOffered) {
  tools.script("powershell", "cat " + fixturePath("recovery/get_disk_protected.json"));
  recoveryDisk windowsToGo{0, "Samsung Portable SSD T7", 1000204886016, "GPT"};
  windowsToGo.IsBoot = windowsToGo.IsSystem = true;
  const recoveryDisk backups{1, "WD Elements 25A3", 2000398934016, "GPT"};
  const recoveryDisk stick{2, "Kingston DataTraveler 3.0", 31004295168, "MBR"};
  recoveryDisk systemPartition{3, "SanDisk Extreme Pro", 128035676160, "GPT"};
  systemPartition.IsSystem = true;

  auto all = listUsbDisks("powershell");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, (std::vector<recoveryDisk>{windowsToGo, backups, stick, systemPartition}));
  auto offered = listRemovableDisks();
  ASSERT_TRUE(offered) << offered.error().text();
  EXPECT_EQ(*offered, (std::vector<recoveryDisk>{backups, stick}));

  // The only disk listed is a boot disk: nothing is offered, and that is no error.
  tools.script("powershell", "out {\"number\": 0, \"name\": \"Boot\", \"size_bytes\": 64, \"is_boot\": true}");
  offered = listRemovableDisks();
  ASSERT_TRUE(offered) << offered.error().text();
  EXPECT_TRUE(offered->empty());
}

TEST_F(diskListTest, powerShellFailureCarriesItsOutputUntrimmed) {
  tools.script("powershell", "out Get-Disk : Access denied\nexit 1");
  auto disks = listRemovableDisks();
  ASSERT_FALSE(disks);
  EXPECT_EQ(disks.error().text(), "powershell failed: exit status 1 (Get-Disk : Access denied\n)");
}

TEST_F(diskListTest, runPowerShellTrimsTheOutput) {
  tools.script("powershell", "out \nout   hello  \nout ");
  auto out = runPowerShell("Write-Output hello");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "hello");
}

TEST(parseDiskList, readingRules) {
  struct row {
    const char* output;
    std::vector<recoveryDisk> want;
    const char* error;  // expected text, or its start when it ends in "..."
  };
  std::vector<row> rows = {
      {R"([{"number": 4, "name": "A", "size_bytes": 10}])", {{4, "A", 10, ""}}, nullptr},
      {R"([])", {}, nullptr},
      // Member names ignore letter case; unknown members and nulls are passed over.
      {R"({"Number": 5, "NAME": "B", "Size_Bytes": 7, "BusType": "USB", "partition_style": null})",
       {{5, "B", 7, ""}},
       nullptr},
      {"{\"number\": 6, \"name\": \"C\", \"\xC5\xBF"
       "ize_bytes\": 8}",
       {{6, "C", 8, ""}},
       nullptr},  // long s
      {R"({"number": 1, "name": ""})", {}, "failed to parse disk list..."},
      {R"({"number": 1})", {}, "failed to parse disk list..."},
      {R"(null)", {}, nullptr},
      // Get-Disk's IsBoot and IsSystem are booleans; null reads as false, anything else is refused.
      {R"([{"number": 7, "name": "D", "is_boot": true, "IS_SYSTEM": false}, {"number": 8, "name": "E", "is_system": true}])",
       {{7, "D", 0, "", true, false}, {8, "E", 0, "", false, true}},
       nullptr},
      {R"({"number": 9, "name": "F", "is_boot": null, "is_system": null})", {{9, "F", 0, ""}}, nullptr},
      {R"({"number": 9, "name": "F", "is_boot": "True"})",
       {},
       "failed to parse disk list: json: cannot read string into member \"is_boot\" of type bool"},
      {R"({"number": 9, "name": "F", "is_system": 1})",
       {},
       "failed to parse disk list: json: cannot read number into member \"is_system\" of type bool"},
      {R"([{"number": "1", "name": "A"}])", {}, "failed to parse disk list: ..."},
      {R"({"number": 1.5, "name": "A"})", {}, "failed to parse disk list: ..."},
      {R"({"number": 1, "name": "A"} trailing)", {}, "failed to parse disk list: [json.exception.parse_error..."},
      {R"("text")", {}, "failed to parse disk list: ..."},
  };
  const std::string deep = R"([{"number": 1, "name": "A", "x": )" + std::string(100000, '[');
  rows.push_back({deep.c_str(), {}, "failed to parse disk list: json: nested deeper than 64 levels"});
  for (const auto& r : rows) {
    auto disks = parseDiskList(r.output);
    if (!r.error) {
      ASSERT_TRUE(disks) << r.output << ": " << disks.error().text();
      EXPECT_EQ(*disks, r.want) << r.output;
      continue;
    }
    ASSERT_FALSE(disks) << r.output;
    std::string want = r.error;
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(disks.error().text().starts_with(want)) << r.output << ": " << disks.error().text();
    } else {
      EXPECT_EQ(disks.error().text(), want) << r.output;
    }
  }
}

}  // namespace
}  // namespace kelvo
