// The nesting bound on JSON text, checked before a parser builds a tree from it.
#include "foundation/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

std::string nested(size_t levels, const std::string& inner = "1") {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += i % 2 ? "{\"k\":" : "[";
  out += inner;
  for (size_t i = levels; i-- > 0;) out += i % 2 ? "}" : "]";
  return out;
}

TEST(CheckJSONDepth, CountsOnlyRealNestingOfTheFirstValue) {
  struct {
    const char* name;
    std::string text;
    bool within;
  } cases[] = {
      {"flat object", R"({"a":1,"b":[1,2],"c":{}})", true},
      {"64 levels", nested(64), true},
      {"65 levels", nested(65), false},
      {"65 levels, never closed", std::string(65, '['), false},
      {"200 000 levels after a member", R"({"x":)" + std::string(200000, '['), false},
      {"brackets inside strings", R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})",
       true},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(100, '[') + "\"]", true},
      {"an escaped backslash ends before the quote", "[\"\\\\\"" + std::string(100, '[') + "]", false},
      {"deep text after the first value", "{}" + std::string(100, '['), true},
      {"deep text after a first string", "\"s\"" + std::string(100, '['), true},
      {"a scalar first", "17", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkJSONDepth(c.text);
    EXPECT_EQ(got.has_value(), c.within);
    if (!got) {
      EXPECT_EQ(got.error().text(), "json: nested deeper than 64 levels");
    }
  }
  EXPECT_FALSE(checkJSONDepth(nested(4), 3));
  EXPECT_TRUE(checkJSONDepth(nested(3), 3));
}

}  // namespace
}  // namespace kelvo
