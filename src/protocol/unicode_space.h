// White space as Unicode defines it (the White_Space property), for splitting
// and trimming texts that come from outside: brand strings, measurements.
//
//   split_unicode_words("  Apple\u00a0M3  Max ") == {"Apple", "M3", "Max"}
//   trim_unicode_space("\t abc \n") == "abc"
#pragma once

#include <string_view>
#include <vector>

namespace quorvane::protocol {

// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Words between runs of white space; bytes that are not valid UTF-8 count as
// part of a word.
std::vector<std::string_view> split_unicode_words(std::string_view text);

// The text without leading and trailing white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace quorvane::protocol
