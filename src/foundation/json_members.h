// Reading the members of a JSON object into a record's fields by name, as the tray's readers do.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/error.h"

namespace kelvo {

using orderedJSON = nlohmann::ordered_json;

// The field a member name stands for: the exact name first, else one equal without regard to
// letter case (Unicode simple folding, so the Kelvin sign reads as k and the long s as s); -1 when
// none. Members are visited in document order, so of two that name one field the later wins.
int matchMember(std::string_view key, std::initializer_list<std::string_view> fields);

// Integer, text and true/false fields: null leaves the field as it is; any other type is an error.
Status readInt64(const orderedJSON& value, std::string_view member, std::int64_t& out);
Status readText(const orderedJSON& value, std::string_view member, std::string& out);
Status readBool(const orderedJSON& value, std::string_view member, bool& out);

}  // namespace kelvo
