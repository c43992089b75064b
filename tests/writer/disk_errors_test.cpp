// What the user reads when the system refuses a disk step: each code in each step, through the whole write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "disk_fixture.h"
#include "foundation/format.h"
#include "generated_image.h"
#include "test_support.h"
#include "writer/disk_errors.h"
#include "writer/disk_preparation.h"

namespace kelvo {
namespace {

using testing::diskTest;
using testing::generatedImage;
using testing::kDiskSize;
using testing::readFile;
using testing::recordingDisk;
using testing::sha256Hex;
using testing::writeFile;

constexpr std::int64_t MiB = 1024 * 1024;

// The codes by what they mean to the user, with the system's own text for each.
struct systemFailure {
  // The number the failing disk reports. The test expects it back unchanged from the status,
  // beside whatever text the user gets.
  std::uint32_t code;
  // The fault record for the write and read-back steps keeps only a pointer to these characters,
  // so the string has to outlive the disk. The table below has static storage, which ensures that.
  std::string text;
};
enum class family { denied, writeProtected, gone, inUse, full, unexplained };
// The test looks a family up here without checking for a miss, so a family named in kAdvice must
// have an entry. Codes listed together must earn identical advice: all five under gone read as one
// unplugged disk.
const std::vector<std::pair<family, std::vector<systemFailure>>> kFailures = {
    {family::denied, {{5, "Access is denied."}}},
    {family::writeProtected, {{19, "The media is write protected."}}},
    {family::gone,
     {{21, "The device is not ready."},
      {31, "A device attached to the system is not functioning."},
      {433, "A device which does not exist was specified."},
      {1117, "The request could not be performed because of an I/O device error."},
      {1167, "The device is not connected."}}},
    {family::inUse, {{32, "The process cannot access the file because it is being used by another process."}}},
    {family::full, {{112, "There is not enough space on the disk."}}},
    {family::unexplained, {{2, "The system cannot find the file specified."}}},
};

// Ends in mid-sentence on purpose: kBefore or kAfter completes it, depending on whether the step
// comes before or after the first write. These strings must stay above kAdvice, which joins them
// while it is being initialised.
const std::string kDenied =
    "Windows refused access to disk 3: an antivirus program or Controlled folder access (Windows Security) may be "
    "blocking it; allow kelvo-tray there, or ";
const std::string kProtected =
    "disk 3 is write-protected: slide the lock switch on the stick to unlocked (or use another stick), then ";
const std::string kInUse =
    "disk 3 is in use by another program: close the programs and windows using it (Explorer, a backup or antivirus "
    "scan), then ";
const std::string kFull = "disk 3 is full or too small for the recovery image: use a larger stick";
// Fits open and lock only, since both fail before a byte reaches the disk. Write and read-back
// take kAfter, because by then the old contents are already gone.
const std::string kBefore = "try again; nothing was written";
const std::string kAfter = "write it again";
const std::string kUnplugged = "disk 3 is not ready or was unplugged; plug it in and try again; nothing was written";

// The advice each family gets in each step; empty: the text says nothing more than the step's own.
struct adviceRow {
  diskPhase phase;
  // An empty string is a real expectation, not a gap: the message must then equal the step's plain
  // text exactly.
  std::vector<std::pair<family, std::string>> advice;
};
const std::vector<adviceRow> kAdvice = {
    {diskPhase::open,
     {{family::denied, kDenied + kBefore},
      {family::writeProtected, kProtected + kBefore},
      {family::gone, kUnplugged},
      {family::inUse, kInUse + kBefore},
      {family::full, kFull},
      {family::unexplained, ""}}},
    // A refused lock is a volume in use: the locking names the volume itself.
    {diskPhase::lock,
     {{family::denied, ""},
      {family::writeProtected, kProtected + kBefore},
      {family::gone, kUnplugged},
      {family::inUse, ""},
      {family::full, kFull},
      {family::unexplained, ""}}},
    {diskPhase::write,
     {{family::denied, kDenied + kAfter},
      {family::writeProtected, kProtected + kAfter},
      {family::gone, "disk 3 was disconnected during the write; plug it in and write it again"},
      {family::inUse, kInUse + kAfter},
      {family::full, kFull},
      {family::unexplained, ""}}},
    {diskPhase::readBack,
     {{family::denied, kDenied + kAfter},
      {family::writeProtected, kProtected + kAfter},
      {family::gone, "disk 3 was disconnected while the written image was checked; plug it in and write it again"},
      {family::inUse, kInUse + kAfter},
      {family::full, kFull},
      {family::unexplained, ""}}},
};

const char* phaseName(diskPhase phase) {
  switch (phase) {
    case diskPhase::open: return "open";
    case diskPhase::lock: return "lock";
    case diskPhase::write: return "write";
    case diskPhase::readBack: return "read-back";
  }
  // Reached only by a value outside the four enumerators; the name serves just the trace of a
  // failing case.
  return "?";
}

// A disk that fails with a system code in one step, part-way through where the step moves bytes.
class diskErrorTest : public diskTest {
 protected:
  // Resets the disk, arms one fault for the given step and runs the whole write, returning its
  // status. The caller must have written the image file first.
  Status writeFailingWith(diskPhase phase, const systemFailure& failure) {
    // Restores the "untouched" mark and the full size, so zeros or image bytes from the previous
    // case cannot satisfy this one's checks.
    markDisk(kDiskSize);
    // A refusing volume left from a lock case would stop a later write or read-back case before it
    // reached its own fault.
    volumes.clear();
    recordingDisk::faults faults{.code = failure.code, .codeText = failure.text.c_str()};
    switch (phase) {
      case diskPhase::open:
        // Captures the failure by value, because the function stays in disks after this call
        // returns.
        disks.openDisk = [failure](std::int64_t) -> Result<std::unique_ptr<rawDisk>> {
          return fail(Error("open disk: " + failure.text, failure.code));
        };
        break;
      case diskPhase::lock:
        // One volume on disk 3 whose refusals are meant to outlast the retries, so locking gives
        // up. Its mount point supplies the "E:" in the expected message.
        volumes = {{.name = "\\\\?\\Volume{e}\\",
                    .disks = {3},
                    .mountPoints = {"E:\\"},
                    .lockRefusals = 1000,
                    .refusalCode = failure.code,
                    .refusalText = failure.text}};
        break;
      case diskPhase::write:
        // With pieces of 2 MiB that is 1 + 1 + 1 MiB, as the first piece goes down without its
        // leading MiB. The fault then hits the second piece.
        faults.writeFailsAfter = 3 * MiB;  // past the last MiB, the blank first one and the first piece
        break;
      case diskPhase::readBack:
        faults.readFailsAfter = static_cast<std::int64_t>(kTransferBufferSize);  // after the first piece read back
        break;
    }
    // The open case keeps its refusing function from above. The other steps get the real file
    // wrapped in a disk that carries the fault.
    if (phase != diskPhase::open)
      disks.openDisk = [this, faults](std::int64_t) -> Result<std::unique_ptr<rawDisk>> {
        auto inner = openFileDisk(diskPath());
        if (!inner) return std::unexpected(inner.error());
        return std::make_unique<recordingDisk>(std::move(*inner), events, faults);
      };
    return writeImageToDisk(dir.file("image"), chosen, nullptr, disks, sha256Hex(image));
  }
  // Longer than one piece, so a failure after the first piece still has something to hit; the odd
  // 3 bytes leave the end off a sector boundary.
  std::string image = generatedImage(static_cast<std::size_t>(5 * MiB + 3));
};

// Ten codes in four steps make 40 writes on one fixture.
TEST_F(diskErrorTest, eachCodeInEachStepSaysWhatToDoAndKeepsTheSystemsText) {
  writeFile(dir.file("image"), image);
  for (const auto& [phase, advice] : kAdvice) {
    for (const auto& [kind, text] : advice) {
      const auto& failures =
          std::find_if(kFailures.begin(), kFailures.end(), [&](const auto& f) { return f.first == kind; })->second;
      for (const auto& failure : failures) {
        SCOPED_TRACE(formatText("%s, code %d", phaseName(phase), static_cast<std::int64_t>(failure.code)));
        // The recorded calls pile up over the cases, so the open check compares against this count
        // instead of expecting zero.
        const std::size_t callsBefore = tools.calls("powershell").size();
        auto status = writeFailingWith(phase, failure);
        ASSERT_FALSE(status) << "a failing disk never ends the job completed";
        // The step's own words, where the system's text stands once advice is put in front.
        std::string plain;
        switch (phase) {
          case diskPhase::open: plain = "open target disk: open disk: " + failure.text; break;
          case diskPhase::lock:
            plain = "volume E: on disk 3 is in use (" + failure.text +
                    "): close the programs and windows using E:, then try again; nothing was written";
            break;
          case diskPhase::write: plain = "write disk: " + failure.text; break;
          case diskPhase::readBack: plain = "read disk: " + failure.text; break;
        }
        if (text.empty()) {
          EXPECT_EQ(status.error().text(), plain);
        } else if (phase == diskPhase::lock) {
          // The lock step puts the volume and the system's text in the brackets, not its whole
          // plain sentence, which already holds advice of its own.
          EXPECT_EQ(status.error().text(), text + " (E: " + failure.text + ")");
        } else {
          EXPECT_EQ(status.error().text(), text + " (" + plain + ")");
        }
        EXPECT_EQ(status.error().code(), failure.code) << "the code goes on with the text";
        // Read-back is left out because the image is already down by then, its first MiB included.
        if (phase != diskPhase::readBack) {
          // Nine is the length of "untouched". A failed write leaves zeros there because the first
          // MiB is blanked early and the image's own first MiB is written last.
          EXPECT_EQ(readFile(diskPath()).substr(0, 9), phase == diskPhase::write ? std::string(9, '\0') : "untouched")
              << "no partition table is left behind, and none is touched before the write";
        }
        const auto calls = tools.calls("powershell");
        if (phase == diskPhase::open) {
          EXPECT_EQ(calls.size(), callsBefore) << "a disk that does not open is never taken offline";
        } else {
          // Stops the test before back() is called on an empty list, which would be undefined.
          ASSERT_FALSE(calls.empty());
          EXPECT_EQ(calls.back(), testing::kOnline) << "the disk is online again";
        }
      }
    }
  }
}

TEST(diskAdvice, onlyTheCodesThatSayWhatHappenedGetAdvice) {
  // Zero stands for an error without a Windows code, as windowsCodeOfErrno returns for faults it
  // does not map.
  for (std::uint32_t code : {0u, 1u, 2u, 6u, 87u, 1785u})
    for (diskPhase phase : {diskPhase::open, diskPhase::lock, diskPhase::write, diskPhase::readBack}) {
      EXPECT_EQ(diskAdvice(phase, 3, code), "") << code;
      const Error plain("write disk: something", code);
      EXPECT_EQ(explainDiskError(phase, 3, plain).text(), plain.text()) << code;
    }
  EXPECT_TRUE(diskIsGone(1167));
  // Code 5 is a refusal by a disk that is still attached, so it must not count as unplugged.
  EXPECT_FALSE(diskIsGone(5));
}

}  // namespace
}  // namespace kelvo
