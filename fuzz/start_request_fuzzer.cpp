// The body of /recovery/api/start as any page may post it: read into a start request or refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "recovery/recovery_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = kelvo::parseStartRequest(body);
  if (!request) return 0;
  auto again = kelvo::parseStartRequest(body);
  FUZZ_CHECK(again.has_value() && again->DiskNumber == request->DiskNumber && again->ImageURL == request->ImageURL &&
             again->Checksum == request->Checksum);
  return 0;
}
