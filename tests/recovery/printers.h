// Readable test failure output for the recovery records.
#pragma once

#include <ostream>

#include "recovery/disk_list.h"
#include "tray_app.h"

namespace kelvo {

inline void PrintTo(const recoveryDisk& d, std::ostream* os) {
  *os << "{" << d.Number << ", \"" << d.Name << "\", " << d.SizeBytes << ", \"" << d.PartitionStyle << "\"}";
}

inline void PrintTo(const recoveryJob& j, std::ostream* os) {
  *os << "{\"" << j.ID << "\", \"" << j.Status << "\", " << j.Progress << ", \"" << j.Message << "\"}";
}

}  // namespace kelvo
