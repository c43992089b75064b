// Windows error codes that the advice for a failed step is chosen by: the same numbers on every build.
#pragma once

#include <cstdint>

namespace kelvo {

// Windows error codes the advice for a failed disk step is chosen by (winerror.h). Numbers rather than the
// header's names so that the choice is the same on every build.
namespace win32_error {
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kWriteProtected = 19;
inline constexpr std::uint32_t kNotReady = 21;
inline constexpr std::uint32_t kGeneralFailure = 31;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kDiskFull = 112;
inline constexpr std::uint32_t kNoSuchDevice = 433;
inline constexpr std::uint32_t kIoDevice = 1117;
inline constexpr std::uint32_t kNotConnected = 1167;
}  // namespace win32_error

}  // namespace kelvo
