// The Debug form of a text: in double quotes, with quotes, backslashes and
// control characters (C0, DEL and the C1 range) escaped, as every error's
// Debug form prints its texts.
//
//   debug_quoted("a\"b")  gives the text  "a\"b"
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

std::string debug_quoted(std::string_view text);

}  // namespace quorvane
