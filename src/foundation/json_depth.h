// A bound on how deeply JSON text nests, checked before any parser builds a tree from it: copying or
// destroying a tree recurses once per level, so deep input would overflow the stack.
#pragma once

#include <cstddef>
#include <string_view>

#include "foundation/error.h"

namespace kelvo {

inline constexpr std::size_t kMaxJSONDepth = 64;

// Fails with "json: nested deeper than N levels" when the first JSON value in `text` opens more than
// maxDepth arrays and objects inside each other. Strings are skipped with their escapes; anything
// after the first value ends is not looked at, nor is well-formedness (the parser's job).
Status checkJSONDepth(std::string_view text, std::size_t maxDepth = kMaxJSONDepth);

}  // namespace kelvo
