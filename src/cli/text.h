// Small text helpers of the command line.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::cli {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Quoted for a POSIX shell: always in single quotes, each ' written as '\''.
//   sh_quote("it's") == "'it'\\''s'"; sh_quote("") == "''"
std::string sh_quote(std::string_view text);

}  // namespace quorvane::cli
