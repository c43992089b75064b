// What the user is told to do when the system refuses a disk step: opening, locking, writing, reading back.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/error.h"
#include "foundation/system_codes.h"

namespace kelvo {

// The step of a write a disk failure happened in.
enum class diskPhase { open, lock, write, readBack };

// Whether the code says the disk went away or stopped answering (unplugged, a loose contact).
bool diskIsGone(std::uint32_t code);

// The next step for a system error code met in that phase on that disk number; empty when the code
// calls for none beyond what the caller says already.
std::string diskAdvice(diskPhase phase, std::int64_t disk, std::uint32_t code);

// The cause with its advice in front when its code has one, the system's text kept after it in
// parentheses and its code kept; otherwise the cause unchanged.
Error explainDiskError(diskPhase phase, std::int64_t disk, const Error& cause);

}  // namespace kelvo
