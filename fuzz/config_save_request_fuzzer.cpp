// The line the elevated config saver receives: a record that passes its checks and reads back the same, or refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "enrollment/config_save_request.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = kelvo::parseSaveRequest(line);
  if (!request) return 0;
  FUZZ_CHECK(kelvo::validateSaveRequest(*request).has_value());
  auto again = kelvo::parseSaveRequest(kelvo::encodeSaveRequest(*request));
  FUZZ_CHECK(again.has_value() && *again == *request);
  return 0;
}
