// POSIX error numbers as the Windows codes that the advice for a failed disk step is chosen by.
#pragma once

#include <cerrno>
#include <cstdint>

#include "foundation/system_codes.h"

namespace kelvo {

// The code Windows gives for the same fault of a disk (win32_error), so that the texts with a next step
// (explainDiskError) read the same on both builds; 0, no advice, for the rest.
constexpr std::uint32_t windowsCodeOfErrno(int err) {
  using namespace win32_error;
  switch (err) {
    case EACCES:
    case EPERM: return kAccessDenied;
    case EROFS: return kWriteProtected;
    case EIO: return kIoDevice;
    case ENXIO:
    case ENODEV: return kNotConnected;
    case EBUSY:
    case ETXTBSY: return kSharingViolation;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return kDiskFull;
    default: return 0;
  }
}

}  // namespace kelvo
