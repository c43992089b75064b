// Readable test failure output for the disk records.
#pragma once

#include <ostream>

#include "writer/disk_vocabulary.h"

namespace kelvo {

inline void PrintTo(const recoveryDisk& d, std::ostream* os) {
  *os << "{" << d.Number << ", \"" << d.Name << "\", " << d.SizeBytes << ", \"" << d.PartitionStyle << "\"}";
}

}  // namespace kelvo
