// Strict key checks for the stored tables whose readers refuse unknown keys
// (the wire layer itself skips them). Internal to this folder.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wire/error.h"

namespace quorvane::coordinator::internal {

// The first key of the JSON object `text` (when it is an object) that is not
// in `allowed`, as a Data error naming it; nothing when every key is allowed
// or the text is not an object (the record reader reports that).
std::optional<wire::Error> unknown_key(std::string_view text,
                                       std::span<const std::string_view> allowed);

// The same for every object value of the member `member` of the top-level
// object (a map of records).
std::optional<wire::Error> unknown_key_in_map(std::string_view text, std::string_view member,
                                              std::span<const std::string_view> allowed);

}  // namespace quorvane::coordinator::internal
