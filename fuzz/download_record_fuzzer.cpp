// The record beside a cached image, as anyone who can write the cache folder could leave it: read strictly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "recovery/image_download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = kelvo::parseDownloadRecord(text);
  if (!record) return 0;
  // The validators go into request headers as they are: printable ASCII of a bounded length, one at least.
  auto headerSafe = [](const std::string& value) {
    return value.size() <= 512 && std::ranges::all_of(value, [](char c) { return c >= 0x20 && c < 0x7f; });
  };
  FUZZ_CHECK(headerSafe(record->ETag) && headerSafe(record->LastModified));
  FUZZ_CHECK(!record->ETag.empty() || !record->LastModified.empty());
  FUZZ_CHECK(record->Size >= 0);
  FUZZ_CHECK(record->SHA256.size() == 64 && std::ranges::all_of(record->SHA256, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             }));
  // What the tray writes of a record it accepted reads back as the same record.
  auto again = kelvo::parseDownloadRecord(kelvo::downloadRecordText(*record));
  FUZZ_CHECK(again.has_value() && *again == *record);
  return 0;
}
