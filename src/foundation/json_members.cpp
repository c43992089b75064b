// Member lookup and typed reads for the JSON the recovery code takes in.
#include "foundation/json_members.h"

#include <limits>

#include "foundation/format.h"
#include "foundation/text.h"

namespace kelvo {

namespace {

// Lower-case ASCII, with the two non-ASCII letters that fold onto ASCII ones mapped to them.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Near the end of the key, compare looks only at the bytes that are left, so a truncated
    // sequence fails to match and is copied byte by byte. The loop's own ++i takes the last byte
    // of a matched letter.
    if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A KELVIN SIGN
      out += 'k';
      i += 2;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {  // U+017F LATIN SMALL LETTER LONG S
      out += 's';
      i += 1;
    } else {
      out += asciiLower(key[i]);
    }
  }
  return out;
}

std::string typeError(const orderedJSON& value, std::string_view member, std::string_view want) {
  return formatText("json: cannot read %s into member %q of type %s", value.type_name(), member, want);
}

}  // namespace

int matchMember(std::string_view key, std::initializer_list<std::string_view> fields) {
  // The exact pass covers the whole list before any folding: with fields "ID" and "id", the key
  // "id" gives 1, where a single folded pass would give 0. "Id" matches neither exactly and gives
  // 0.
  int i = 0;
  for (auto f : fields) {
    if (f == key) return i;
    ++i;
  }
  const std::string folded = foldKey(key);
  i = 0;
  for (auto f : fields) {
    if (foldKey(f) == folded) return i;
    ++i;
  }
  return -1;
}

Status readInt64(const orderedJSON& value, std::string_view member, std::int64_t& out) {
  if (value.is_null()) return {};
  // is_number_integer is also true for unsigned values, so these are left to the range check
  // below.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return {};
  }
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned, so a plain 5 comes this way;
    // 9223372036854775807 still fits, one more is refused and leaves out unchanged.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
    return fail(formatText("json: number %s does not fit member %q of type int64", value.dump(), member));
  }
  // Fractions end here too, even 1.0, which is held as a float.
  return fail(typeError(value, member, "int64"));
}

Status readText(const orderedJSON& value, std::string_view member, std::string& out) {
  if (value.is_null()) return {};
  if (value.is_string()) {
    out = value.get<std::string>();
    return {};
  }
  return fail(typeError(value, member, "string"));
}

Status readBool(const orderedJSON& value, std::string_view member, bool& out) {
  if (value.is_null()) return {};
  // No conversion: 0, 1 and "true" are type errors.
  if (value.is_boolean()) {
    out = value.get<bool>();
    return {};
  }
  return fail(typeError(value, member, "bool"));
}

}  // namespace kelvo
