// Listing the online USB disks through PowerShell and reading its JSON.
#include "writer/disk_list.h"

#include "foundation/command_runner.h"
#include "foundation/format.h"
#include "foundation/json_depth.h"
#include "foundation/json_members.h"
#include "foundation/text.h"

namespace kelvo {

const char* const kDiskListingScript = R"(
$disks = Get-Disk | Where-Object { $_.BusType -eq 'USB' -and $_.OperationalStatus -eq 'Online' } | ForEach-Object {
    [pscustomobject]@{
        number = $_.Number
        name = $_.FriendlyName
        size_bytes = $_.Size
        partition_style = $_.PartitionStyle
        is_boot = $_.IsBoot
        is_system = $_.IsSystem
    }
}
$disks | ConvertTo-Json -Depth 3
)";

namespace {

Result<orderedJSON> parseWhole(const std::string& text) {
  if (auto depth = checkJSONDepth(text); !depth) return fail(depth.error());
  try {
    return orderedJSON::parse(text);
  } catch (const orderedJSON::exception& e) {
    return fail(e.what());
  }
}

// One disk object; null reads as a disk with every field empty.
Result<recoveryDisk> diskFromJSON(const orderedJSON& value) {
  recoveryDisk disk;
  if (value.is_null()) return disk;
  if (!value.is_object()) return fail(formatText("json: cannot read %s as a disk object", value.type_name()));
  for (const auto& [key, member] : value.items()) {
    Status ok;
    switch (matchMember(key, {"number", "name", "size_bytes", "partition_style", "is_boot", "is_system"})) {
      case 0: ok = readInt64(member, "number", disk.Number); break;
      case 1: ok = readText(member, "name", disk.Name); break;
      case 2: ok = readInt64(member, "size_bytes", disk.SizeBytes); break;
      case 3: ok = readText(member, "partition_style", disk.PartitionStyle); break;
      case 4: ok = readBool(member, "is_boot", disk.IsBoot); break;
      case 5: ok = readBool(member, "is_system", disk.IsSystem); break;
      default: break;  // members the record does not know are ignored
    }
    if (!ok) return fail(ok.error());
  }
  return disk;
}

Result<std::vector<recoveryDisk>> disksFromArray(const orderedJSON& value) {
  std::vector<recoveryDisk> disks;
  if (value.is_null()) return disks;
  if (!value.is_array()) return fail(formatText("json: cannot read %s as a disk list", value.type_name()));
  for (const auto& element : value) {
    auto disk = diskFromJSON(element);
    if (!disk) return fail(disk.error());
    disks.push_back(std::move(*disk));
  }
  return disks;
}

}  // namespace

Result<std::string> runPowerShell(const std::string& script) { return runPowerShell(script, "powershell"); }

Result<std::string> runPowerShell(const std::string& script, const std::string& program) {
  capturedRun run = runAndCapture(program, {"-NoProfile", "-Command", script}, window::shown);
  if (!run.status) return fail(formatText("powershell failed: %v (%s)", run.status.error(), run.output));
  return trimSpace(run.output);
}

Result<std::vector<recoveryDisk>> parseDiskList(const std::string& output) {
  auto whole = parseWhole(output);
  if (whole) {
    auto list = disksFromArray(*whole);
    if (list) return list;
  }
  // Exactly one disk: ConvertTo-Json prints the object itself, not an array of one.
  Result<recoveryDisk> single = whole ? diskFromJSON(*whole) : fail(whole.error());
  if (!single) return fail(Error::wrap("failed to parse disk list: ", single.error()));
  if (single->Name.empty()) return fail("failed to parse disk list: the disk entry has no name");
  return std::vector<recoveryDisk>{std::move(*single)};
}

bool diskOffered(const recoveryDisk& disk) { return !disk.IsBoot && !disk.IsSystem; }

Result<std::vector<recoveryDisk>> listUsbDisks(const std::string& powerShell) {
  auto output = runPowerShell(kDiskListingScript, powerShell);
  if (!output) return fail(output.error());
  return parseDiskList(*output);
}

Result<std::vector<recoveryDisk>> listRemovableDisks() { return listRemovableDisks("powershell"); }

Result<std::vector<recoveryDisk>> listRemovableDisks(const std::string& powerShell) {
  auto disks = listUsbDisks(powerShell);
  if (!disks) return disks;
  std::erase_if(*disks, [](const recoveryDisk& d) { return !diskOffered(d); });
  return disks;
}

}  // namespace kelvo
