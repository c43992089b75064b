// The writer's command line: written and read back, and anything else refused.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "writer/writer_process.h"

namespace kelvo {
namespace {

// Checks that a write request turned into arguments parses back equal, then expects an exact
// refusal for an empty list and for altered copies of the good one. The rows find their target by
// index: the mode word sits at 0, option names at odd indexes, each value right after its name.
// Changing the order writerArguments emits therefore means renumbering the rows.
constexpr std::int64_t kDiskSize = 16 * 1024 * 1024;

TEST(writerArguments, readBackAsWrittenAndAnythingElseIsRefused) {
  // Quotes and spaces in the disk name, and a space in the path, must survive the round trip.
  const writerRequest request{"\\\\.\\pipe\\kelvo-writer-00ff",
                              4242,
                              {3, "SanDisk \"Cruzer\" Blade", kDiskSize, ""},
                              "C:\\ProgramData\\KelvoBackup\\recovery-cache\\kelvo image.img",
                              std::string(64, 'A')};
  auto back = parseWriterArguments(writerArguments(request));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, request);
  // An empty checksum is accepted, unlike the empty --disk-size refused below.
  writerRequest noChecksum = request;
  noChecksum.checksum.clear();
  EXPECT_EQ(*parseWriterArguments(writerArguments(noChecksum)), noChecksum);

  const std::vector<std::string> good = writerArguments(request);
  struct row {
    std::vector<std::string> args;
    std::string why;
  };
  auto with = [&](std::size_t at, const std::string& value) {
    auto args = good;
    args[at] = value;
    return args;
  };
  // Erases name and value together so later pairs stay aligned: without(3) drops --tray-process
  // and 4242, leaving --disk next.
  auto without = [&](std::size_t at) {
    auto args = good;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(at), args.begin() + static_cast<std::ptrdiff_t>(at) + 2);
    return args;
  };
  auto plus = [&](std::vector<std::string> more) {
    auto args = good;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // 4294967296 is 2^32, one past the largest 32-bit id. The lone trailing --disk repeats an option
  // too, yet the missing value is what must be reported.
  const std::vector<row> rows = {
      {{}, "it does not start with --recovery-writer"},
      {with(0, "--config"), "it does not start with --recovery-writer"},
      {without(11), "--image is missing"},
      {without(1), "--pipe is missing"},
      {without(3), "--tray-process is missing"},
      {with(4, "0"), "--tray-process is not a process id"},
      {with(4, "-5"), "--tray-process is not a process id"},
      {with(4, "4294967296"), "--tray-process is not a process id"},
      {with(6, "-1"), "--disk is not a disk number"},
      {with(6, "3x"), "--disk is not a disk number"},
      {with(10, ""), "--disk-size is missing"},
      {with(14, "not-a-digest"), "--checksum is not a SHA-256 in hexadecimal"},
      {plus({"--image", "C:\\Windows\\x.img"}), "--image is given twice"},
      {plus({"--offset", "512"}), "unknown argument \"--offset\""},
      {plus({"--disk"}), "--disk has no value"},
  };
  for (const auto& r : rows) {
    auto parsed = parseWriterArguments(r.args);
    // Stops at the first row accepted, since error() below needs a failed result.
    ASSERT_FALSE(parsed) << r.why;
    EXPECT_EQ(parsed.error().text(), "the disk writer refused its command line: " + r.why);
  }
}

}  // namespace
}  // namespace kelvo
