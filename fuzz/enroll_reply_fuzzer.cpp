// The account API's reply body: any bytes are read into the reply record or refused, never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "enrollment/enroll_request.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = kelvo::parseEnrollReply(body);
  if (!reply) {
    FUZZ_CHECK(!reply.error().text().empty());
    return 0;
  }
  // Reading is a pure function of the body.
  auto again = kelvo::parseEnrollReply(body);
  FUZZ_CHECK(again.has_value() && *again == *reply);
  return 0;
}
