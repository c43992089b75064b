// What the user is told to do when the system refuses a disk step: opening, locking, writing, reading back.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"

namespace kelvo {

// The step of a write a disk failure happened in.
enum class diskPhase { open, lock, write, readBack };

// Windows error codes the advice is chosen by (winerror.h). Numbers rather than the header's names so
// that the choice is the same on every build.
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

// Whether the code says the disk went away or stopped answering (unplugged, a loose contact).
bool diskIsGone(std::uint32_t code);

// The next step for a system error code met in that phase on that disk number; empty when the code
// calls for none beyond what the caller says already.
std::string diskAdvice(diskPhase phase, std::int64_t disk, std::uint32_t code);

// The cause with its advice in front when its code has one, the system's text kept after it in
// parentheses and its code kept; otherwise the cause unchanged.
Error explainDiskError(diskPhase phase, std::int64_t disk, const Error& cause);

}  // namespace kelvo
