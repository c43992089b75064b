// Readable test failure output for the recovery jobs (and, through disk_printers.h, the disks).
#pragma once

#include <ostream>

#include "disk_printers.h"
#include "recovery/jobs.h"

namespace kelvo {

inline std::ostream& operator<<(std::ostream& os, jobState state) { return os << jobStateText(state); }

inline void PrintTo(const recoveryJob& j, std::ostream* os) {
  *os << "{\"" << j.ID << "\", \"" << j.State << "\", " << j.Progress << ", \"" << j.Message << "\""
      << (j.Cancelled ? ", cancelled" : "") << "}";
}

}  // namespace kelvo
