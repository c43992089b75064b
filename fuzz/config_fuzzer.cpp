// agent.conf as another program may leave it: any text is read or refused, and what is read writes
// back to text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/agent_config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = kelvo::parseConfig(text);
  if (!record) return 0;
  auto written = kelvo::serializeConfig(*record);
  if (!written) return 0;  // text that is not UTF-8 is refused before anything is written
  auto again = kelvo::parseConfig(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *record);
  return 0;
}
