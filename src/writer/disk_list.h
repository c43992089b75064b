// The USB disks that recovery media can be written to, as PowerShell's storage commands list them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "writer/disk_vocabulary.h"

namespace kelvo {

// The listing script: online USB disks as JSON (an array for two or more, one object for one,
// nothing for none), each with whether Windows boots from it or keeps its system partition there.
extern const char* const kDiskListingScript;

// Runs "powershell -NoProfile -Command <script>" (window shown) and returns its combined output,
// trimmed; on failure "powershell failed: <error> (<output>)".
Result<std::string> runPowerShell(const std::string& script);
// The same with the PowerShell program named (a full path for an elevated process).
Result<std::string> runPowerShell(const std::string& script, const std::string& program);

// Reads the listing script's output: an array of disks, else one disk.
Result<std::vector<recoveryDisk>> parseDiskList(const std::string& output);

// Whether a disk may be offered for recovery media: not one Windows boots from or keeps its system on.
bool diskOffered(const recoveryDisk& disk);

// Every online USB disk the listing reports, boot and system disks included.
Result<std::vector<recoveryDisk>> listUsbDisks(const std::string& powerShell);
// The disks offered for recovery media: the online USB disks but boot and system disks.
Result<std::vector<recoveryDisk>> listRemovableDisks();
Result<std::vector<recoveryDisk>> listRemovableDisks(const std::string& powerShell);

// The online USB disks, as the disk listing reports them.
using diskLister = std::function<Result<std::vector<recoveryDisk>>()>;

}  // namespace kelvo
