// The body of /recovery/api/start as any page may post it: read into a start request, then checked or refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/http_client.h"
#include "fuzz_check.h"
#include "recovery/recovery_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = kelvo::parseStartRequest(body);
  if (!request) return 0;
  auto again = kelvo::parseStartRequest(body);
  FUZZ_CHECK(again.has_value() && again->DiskNumber == request->DiskNumber && again->ImageURL == request->ImageURL &&
             again->Checksum == request->Checksum);
  auto address = kelvo::checkStartRequest(*request);
  if (!address) return 0;
  // An accepted address is a web address by the same parser that the download uses, needs a checksum
  // unless it is https, and reads the same when checked again.
  auto parts = kelvo::parseURL(*address);
  FUZZ_CHECK(parts.has_value() && parts->isWeb());
  FUZZ_CHECK(parts->scheme == "https" || request->Checksum.size() == 64);
  kelvo::recoveryStartRequest normalized = *request;
  normalized.ImageURL = *address;
  auto normalizedAgain = kelvo::checkStartRequest(normalized);
  FUZZ_CHECK(normalizedAgain.has_value() && *normalizedAgain == *address);
  return 0;
}
