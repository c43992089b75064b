// The resources of the built kelvo-tray.exe: the version information Explorer, Task Manager and
// Apps & Features read, and the program icon, image for image the tray logo.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "foundation/host.h"
#include "foundation/wide_text.h"
#include "test_support.h"

namespace kelvo {
namespace {

// The exe is looked up in the folder of the running test program, so kelvo-tray.exe has to be
// built beside it.
std::string programPath() { return joinPath(*executableDirectory(), "kelvo-tray.exe"); }

// Reads a little-endian number from its last byte to its first, so the first byte ends up lowest:
// 01 02 with bytes = 2 gives 0x0201. The result holds four bytes at most, and the caller must know
// that they are there.
std::uint32_t little(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

TEST(programResources, versionInformationNamesTheProgramItsPublisherAndTheProjectVersion) {
  const std::wstring path = toWide(programPath());
  DWORD ignored = 0;
  // The size query comes first because the next call fills a buffer of exactly this size; 0 means
  // there is no version resource to read.
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information";
  std::vector<std::uint8_t> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // VerQueryValueW returns pointers into info rather than copies, so info has to stay unchanged
  // for the rest of the test.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  unsigned major = 0, minor = 0, patch = 0;
  // All three numbers must parse, since the packed values below are built from them.
  ASSERT_EQ(std::sscanf(KELVO_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  // Each DWORD packs two 16-bit numbers, so 1.2.3 gives 0x00010002 here and 0x00030000 in the LS
  // half, whose fourth number must be 0.
  EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
  EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
  EXPECT_EQ(fixed->dwProductVersionMS, (major << 16) | minor);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // The strings are found through the language and code page the Translation value names.
  WORD* translation = nullptr;
  ASSERT_TRUE(
      VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
  // For Translation the length is in bytes: one language and code page pair is two WORDs, and both
  // are read below.
  ASSERT_GE(length, 4u);
  wchar_t block[64];
  // The block is named by both numbers as four hex digits each: 0x409 and 1200 (0x4b0) give
  // \StringFileInfo\040904b0\.
  swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
  EXPECT_EQ(translation[0], 0x409);  // U.S. English
  EXPECT_EQ(translation[1], 1200);   // Unicode

  const struct {
    const wchar_t* name;
    std::string value;
  } strings[] = {
      {L"CompanyName", "Kelvo Backup"},      {L"FileDescription", "Kelvo Backup Tray"},
      {L"ProductName", "Kelvo Backup Tray"}, {L"OriginalFilename", "kelvo-tray.exe"},
      {L"InternalName", "kelvo-tray"},       {L"FileVersion", KELVO_VERSION},
      {L"ProductVersion", KELVO_VERSION},
  };
  for (const auto& s : strings) {
    wchar_t* value = nullptr;
    std::wstring query = std::wstring(block) + s.name;
    ASSERT_TRUE(VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        << toUtf8(s.name);
    EXPECT_EQ(toUtf8(value), s.value) << toUtf8(s.name);
  }
}

struct freeLibrary {
  void operator()(HMODULE m) const { FreeLibrary(m); }
};

TEST(programResources, theProgramIconIsTheTrayLogoImageForImage) {
  // Loaded as data, the exe runs none of its code. The resource pointers below point into this
  // mapping and are valid only until module is released.
  std::unique_ptr<std::remove_pointer_t<HMODULE>, freeLibrary> module(LoadLibraryExW(
      toWide(programPath()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_TRUE(module);
  HRSRC groupInfo = FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
  ASSERT_NE(groupInfo, nullptr) << "no icon group 1";
  const auto* group = static_cast<const std::uint8_t*>(LockResource(LoadResource(module.get(), groupInfo)));
  ASSERT_NE(group, nullptr);

  // The logo file, copied beside the test programs: a 6-byte header, then 16-byte entries.
  const std::string ico = testing::readFile(joinPath(*executableDirectory(), "tray_logo.ico"));
  const auto* file = reinterpret_cast<const std::uint8_t*>(ico.data());
  ASSERT_GE(ico.size(), 6u);
  const std::uint32_t count = little(file + 4, 2);
  ASSERT_GT(count, 0u);
  // Equal counts let one index walk both tables below.
  ASSERT_EQ(little(group + 4, 2), count);

  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* fileEntry = file + 6 + 16 * i;
    const std::uint8_t* groupEntry = group + 6 + 14 * i;  // the resource form: a 2-byte id for the offset
    // Both forms share their first 12 bytes, the image's byte count among them; only what follows
    // differs, a file offset or a resource id.
    EXPECT_EQ(std::memcmp(fileEntry, groupEntry, 12), 0) << "entry " << i;
    const std::uint32_t bytes = little(fileEntry + 8, 4);
    const std::uint32_t offset = little(fileEntry + 12, 4);
    // Checked before the image is compared, so that an entry pointing past the end of the file
    // fails here and is never read.
    ASSERT_LE(static_cast<size_t>(offset) + bytes, ico.size());
    const WORD id = static_cast<WORD>(little(groupEntry + 12, 2));
    HRSRC imageInfo = FindResourceW(module.get(), MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3) /* RT_ICON */);
    ASSERT_NE(imageInfo, nullptr) << "entry " << i;
    // The sizes must agree first, or the memcmp below could read past the end of the resource.
    ASSERT_EQ(SizeofResource(module.get(), imageInfo), bytes) << "entry " << i;
    const void* image = LockResource(LoadResource(module.get(), imageInfo));
    EXPECT_EQ(std::memcmp(image, file + offset, bytes), 0) << "entry " << i;
  }
}

}  // namespace
}  // namespace kelvo
