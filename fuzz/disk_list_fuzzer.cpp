// PowerShell's disk listing output, whatever a machine prints: a list of disks or an error, and every
// listed disk can be written back as JSON for the page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "recovery/recovery_api.h"
#include "writer/disk_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string output(reinterpret_cast<const char*>(data), size);
  auto disks = kelvo::parseDiskList(output);
  if (!disks) {
    FUZZ_CHECK(disks.error().text().starts_with("failed to parse disk list"));
    return 0;
  }
  for (const auto& disk : *disks) {
    auto json = kelvo::diskJSON(disk);
    FUZZ_CHECK(json.at("number").get<std::int64_t>() == disk.Number);
    (void)json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
