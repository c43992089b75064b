// Compiled, never run, by the error_drop tests: dropping a Status or a Result must stop the build.
// Each case defines one macro; the drop cases must be refused under -Werror=unused-result, and the
// kept case, which ignores with (void) and uses Result as callers do, must compile without a warning.
#include <functional>
#include <string>

#include "foundation/error.h"

namespace kelvo {

Status saveSomething() { return fail("the disk is full"); }
Result<int> countSomething() { return 3; }

bool useAsCallersDo() {
#if defined(DROP_STATUS)
  saveSomething();
#elif defined(DROP_RESULT)
  countSomething();
#elif defined(DROP_THROUGH_FUNCTION)
  std::function<Status()> save = saveSomething;
  save();
#endif
  (void)saveSomething();  // the (void) is the written way to let a failure go
  std::expected<int, Error> plain = 4;
  Result<int> converted = plain;
  Result<std::string> named = std::string("disk");
  Status done = Status{};
  Status failed = std::unexpected(Error("no"));
  return countSomething() == 3 && converted == 4 && 4 == converted && named == "disk" && done && !failed &&
         failed.error().text() == "no" && countSomething().value_or(0) == 3 && named->size() == 4;
}

}  // namespace kelvo
