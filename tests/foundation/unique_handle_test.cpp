// Every kind of handle foundation owns, through one owner: none values, reset, release, move and close.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/native_file.h"
#include "owner_traits_test.h"

#ifdef _WIN32
#include "foundation/unique_handle_win.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/unique_handle_posix.h"
#endif

namespace kelvo {
namespace {

#ifdef _WIN32
// Stand-ins for open handles: addresses nothing else uses, never handed to the system.
int gFirst = 0;
int gSecond = 0;
template <class traitsType, class handleType = typename traitsType::handle>
struct windowsKind {
  using traits = traitsType;
  static handleType one() { return reinterpret_cast<handleType>(&gFirst); }
  static handleType two() { return reinterpret_cast<handleType>(&gSecond); }
};
struct kernelKind : windowsKind<kernelObjectTraits> {
  static std::vector<HANDLE> invalidValues() { return {nullptr}; }
};
struct fileKind : windowsKind<fileHandleTraits> {
  static std::vector<HANDLE> invalidValues() { return {nullptr, INVALID_HANDLE_VALUE}; }
};
struct nativeFileKind : windowsKind<nativeFileTraits> {
  static std::vector<nativeFile> invalidValues() { return {nullptr, INVALID_HANDLE_VALUE}; }
};
struct keyKind : windowsKind<registryKeyTraits> {
  static std::vector<HKEY> invalidValues() { return {nullptr}; }
};
struct volumeSearchKind : windowsKind<volumeSearchTraits> {
  static std::vector<HANDLE> invalidValues() { return {INVALID_HANDLE_VALUE}; }
};
struct bitmapKind : windowsKind<gdiObjectTraits<HBITMAP>> {
  static std::vector<HBITMAP> invalidValues() { return {nullptr}; }
};
struct iconKind : windowsKind<iconTraits> {
  static std::vector<HICON> invalidValues() { return {nullptr}; }
};
using ownedKinds =
    ::testing::Types<kernelKind, fileKind, nativeFileKind, keyKind, volumeSearchKind, bitmapKind, iconKind>;
#else
struct descriptorKind {
  using traits = descriptorTraits;
  static std::vector<int> invalidValues() { return {-1, -2}; }
  static int one() { return 1000; }
  static int two() { return 1001; }
};
struct nativeFileKind : descriptorKind {
  using traits = nativeFileTraits;
};
using ownedKinds = ::testing::Types<descriptorKind, nativeFileKind>;
#endif

INSTANTIATE_TYPED_TEST_SUITE_P(foundation, ownerTraitsTest, ownedKinds);

#ifndef _WIN32
// The system's own close, not a double: a descriptor number that is not open makes the close fail with
// the system's reason, and the owner holds nothing afterwards.
TEST(fileDescriptor, aFailedCloseSaysWhyInTheSystemsWords) {
  constexpr int kNotOpen = 4000;
  ASSERT_EQ(::fcntl(kNotOpen, F_GETFD), -1);
  fileDescriptor fd(kNotOpen);
  auto closed = fd.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), std::strerror(EBADF));
  EXPECT_FALSE(fd);
}
#endif

}  // namespace
}  // namespace kelvo
