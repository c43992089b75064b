// The elevated writer's command line as any process that starts it may write it: read or refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "writer/writer_process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One argument per NUL-separated piece, as a command line reaches main.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  auto request = kelvo::parseWriterArguments(args);
  if (!request) return 0;
  FUZZ_CHECK(request->trayProcess != 0 && !request->pipe.empty() && !request->image.empty());
  FUZZ_CHECK(request->checksum.empty() || request->checksum.size() == 64);
  // What the tray would write for the same request reads back the same.
  auto again = kelvo::parseWriterArguments(kelvo::writerArguments(*request));
  FUZZ_CHECK(again.has_value() && *again == *request);
  return 0;
}
