// The product's raw disks on POSIX: the file-backed stand-ins under the data directory.
#include "writer/raw_disk.h"
#include "foundation/format.h"
#include "foundation/host.h"

namespace kelvo {

std::string physicalDrivePath(std::int64_t disk) {
  return joinPath(joinPath(dataDirectory(), "disks"), formatText("PhysicalDrive%d", disk));
}

Result<std::unique_ptr<rawDisk>> openPhysicalDisk(std::int64_t disk) { return openFileDisk(physicalDrivePath(disk)); }

}  // namespace kelvo
