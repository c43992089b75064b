// A bound on how deeply JSON text nests, checked before any parser builds a tree from it.
#include "foundation/json_depth.h"

#include "foundation/format.h"

namespace kelvo {

Status checkJSONDepth(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return {};  // a string was the whole first value
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > maxDepth)
          return fail(formatText("json: nested deeper than %d levels", static_cast<int>(maxDepth)));
        break;
      case ']':
      case '}':
        // The first value has ended (or the text is broken).
        if (depth == 0) return {};
        --depth;
        if (depth == 0) return {};
        break;
      default: break;
    }
  }
  return {};
}

}  // namespace kelvo
