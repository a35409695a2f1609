// Errors of the wire layer: every refusal of the binary reader, the binary
// writer and the JSON reader, with the exact texts peers and tests rely on.
//
//   auto rec = wire::decode<LoraCfgWire>(bytes);
//   if (!rec) log(rec.error().message());   // "Unexpected length of input"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::wire {

enum class ErrorKind : uint8_t {
  // Binary encoding.
  kShortInput,       // "Unexpected length of input"
  kBadTag,           // "Unexpected variant tag: N"
  kBadOption,        // "Invalid Option representation: N. The first byte must be 0 or 1"
  kBadBool,          // "Invalid bool representation: N"
  kTrailingBytes,    // "Not all bytes read"
  kInvalidUtf8,      // "string is not valid utf8: ..."
  kNanWrite,         // "For portability reasons we do not allow to serialize NaNs."
  kNanRead,          // "For portability reasons we do not allow to deserialize NaNs."
  kTooLong,          // a sequence whose length does not fit 32 bits
  // JSON syntax (the document is not JSON).
  kSyntax,
  // JSON data model (valid JSON of the wrong shape).
  kInvalidType,
  kInvalidValue,
  kInvalidLength,
  kUnknownVariant,
  kMissingField,
  kDuplicateField,
  kCustom,
  // A NaN or infinity met by a JSON writer or reader in finite-only mode.
  kNonFinite,
};

// One refusal. `message()` is the full text: for JSON errors it ends with
// " at line L column C" like every JSON reader error of the system; `text`
// alone is the message without the position.
struct Error {
  ErrorKind kind = ErrorKind::kCustom;
  std::string text;
  // JSON position (1-based) where the reader stopped; 0 when not known.
  uint32_t line = 0;
  uint32_t column = 0;
  // Path of keys and array positions that were entered, e.g. "messages[3].content".
  std::string path;

  std::string message() const;
  // "path: message", or the message alone when the path is empty.
  std::string message_with_path() const;
};

// Exact refusal texts, written once.
namespace msg {
inline constexpr std::string_view kShortInput = "Unexpected length of input";
inline constexpr std::string_view kTrailingBytes = "Not all bytes read";
inline constexpr std::string_view kNanWrite =
    "For portability reasons we do not allow to serialize NaNs.";
inline constexpr std::string_view kNanRead =
    "For portability reasons we do not allow to deserialize NaNs.";
std::string bad_tag(uint64_t tag);
std::string bad_option(uint8_t byte);
std::string bad_bool(uint8_t byte);
std::string too_long(uint64_t len);
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
// "unknown variant `x`, expected one of `a`, `b`" (serde's one-of wording).
std::string unknown_variant(std::string_view found, const std::string_view* expected,
                            size_t count);
std::string unknown_field(std::string_view found, const std::string_view* expected,
                          size_t count);
// "invalid type: <unexpected>, expected <expected>"
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(size_t len, std::string_view expected);
// "non-finite float `inf` in `rope_theta` cannot be written as JSON"
std::string non_finite(std::string_view value, std::string_view key);
}  // namespace msg

Error make_error(ErrorKind kind, std::string text);

}  // namespace quorvane::wire
