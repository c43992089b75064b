// The support bundle's new file on Windows: a Desktop on a subst drive takes the file where the drive leads.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/wide_text.h"
#include "test_support.h"
#include "tray/support_bundle.h"

namespace kelvo {
namespace {

// A drive letter standing for a folder (as "subst" makes one) while this lives.
class substDrive {
 public:
  explicit substDrive(const std::string& folder) {
    const DWORD used = GetLogicalDrives();
    for (char letter = 'Y'; letter >= 'K'; --letter) {
      if (used & (1u << (letter - 'A'))) continue;
      const std::wstring name = {static_cast<wchar_t>(letter), L':'};
      if (DefineDosDeviceW(0, name.c_str(), toWide(folder).c_str())) {
        letter_ = letter;
        folder_ = folder;
      }
      break;
    }
  }
  ~substDrive() {
    if (!letter_) return;
    const std::wstring name = {static_cast<wchar_t>(letter_), L':'};
    DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, name.c_str(), toWide(folder_).c_str());
  }
  substDrive(const substDrive&) = delete;
  substDrive& operator=(const substDrive&) = delete;
  char letter() const { return letter_; }

 private:
  char letter_ = 0;
  std::string folder_;
};

TEST(supportFilesWindows, aDesktopOnASubstDriveTakesTheFile) {
  testing::tempDir dir;
  std::filesystem::create_directories(std::filesystem::path(toWide(dir.file("Desktop"))));
  substDrive drive(dir.path());
  if (!drive.letter()) GTEST_SKIP() << "no drive letter could be defined: " << GetLastError();
  const std::string desktop = std::string(1, drive.letter()) + ":\\Desktop";
  // Wine accepts the definition but opens nothing through it; Windows does.
  if (GetFileAttributesW(toWide(desktop).c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "a defined drive letter leads nowhere on this system: " << GetLastError();
  Result<std::string> got = writeNewFile(desktop, "kelvo-support-2026-12-16", ".zip", "bundle");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(testing::readFile(dir.file("Desktop\\kelvo-support-2026-12-16.zip")), "bundle");
}

}  // namespace
}  // namespace kelvo
