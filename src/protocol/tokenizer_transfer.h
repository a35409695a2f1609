// Base tokenizer transfer: a client that trains over the coordinator's
// imported base model fetches that model's tokenizer files piece by piece
// (`BaseTokenizerFetch` at a byte offset, answered by one
// `BaseTokenizerChunk` of at most 4 MiB or a refusal), and the coordinator's
// side of the exchange (`serve_base_tokenizer_fetch`).
//
//   BaseTokenizerFetch f{BaseTokenizerFile::kTokenizer, 0, BaseModelRef{BaseModelImport{}}};
//   auto chunk = serve_base_tokenizer_fetch(import_dir, f);
//   // next fetch at chunk.offset + chunk.bytes.size() until it reaches chunk.total
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/session_messages.h"
#include "wire/record.h"

namespace quorvane::protocol {

enum class BaseTokenizerFile : uint8_t {
  kTokenizer,        // "tokenizer.json"
  kTokenizerConfig,  // "tokenizer_config.json"
  kChatTemplate,     // "chat_template.jinja"
};
constexpr auto wire_enum(BaseTokenizerFile) {
  return wire::enumeration("BaseTokenizerFile", wire::alt("Tokenizer", "tokenizer"),
                           wire::alt("TokenizerConfig", "tokenizer_config"),
                           wire::alt("ChatTemplate", "chat_template"));
}

// The file's name in the imported model's directory.
std::string_view base_tokenizer_file_name(BaseTokenizerFile f);

enum class BaseTokenizerRefusal : uint8_t {
  kNoImport,    // no imported base model
  kAbsent,      // the model has no such file
  kTooLarge,    // larger than the coordinator sends
  kBadOffset,   // the offset lies beyond the end of the file
  kUnreadable,  // the file cannot be read
  kBusy,        // not now; the client may ask again
};
constexpr auto wire_enum(BaseTokenizerRefusal) {
  return wire::enumeration("BaseTokenizerRefusal", wire::alt("NoImport", "no_import"),
                           wire::alt("Absent", "absent"), wire::alt("TooLarge", "too_large"),
                           wire::alt("BadOffset", "bad_offset"),
                           wire::alt("Unreadable", "unreadable"), wire::alt("Busy", "busy"));
}

// 9 bytes plus the base model reference.
struct BaseTokenizerFetch {
  BaseTokenizerFile file = BaseTokenizerFile::kTokenizer;
  uint64_t offset = 0;
  BaseModelRef base{BaseModelImport{}};

  static constexpr std::string_view kName = "BaseTokenizerFetch";
  static constexpr auto kFields = wire::fields(wire::field("file", &BaseTokenizerFetch::file),
                                               wire::field("offset", &BaseTokenizerFetch::offset),
                                               wire::field("base", &BaseTokenizerFetch::base));
  bool operator==(const BaseTokenizerFetch&) const = default;
};

// One piece of a file, or a refusal (then `total` is 0 and `bytes` empty).
// A chunk without refusal whose offset + bytes reaches `total` ends the file.
struct BaseTokenizerChunk {
  BaseTokenizerFile file = BaseTokenizerFile::kTokenizer;
  uint64_t offset = 0;
  uint64_t total = 0;
  std::optional<BaseTokenizerRefusal> refusal;
  std::vector<uint8_t> bytes;

  using C = BaseTokenizerChunk;
  static constexpr std::string_view kName = "BaseTokenizerChunk";
  static constexpr auto kFields =
      wire::fields(wire::field("file", &C::file), wire::field("offset", &C::offset),
                   wire::field("total", &C::total), wire::field("refusal", &C::refusal),
                   wire::field("bytes", &C::bytes, wire::kDebugLenLabel));
  bool operator==(const BaseTokenizerChunk&) const = default;
};

// The largest file served, and the most bytes sent in one chunk.
inline constexpr uint64_t kBaseTokenizerMaxFileBytes = 50331648;  // 48 MiB
inline constexpr uint64_t kBaseTokenizerChunkBytes = 4194304;     // 4 MiB

// The coordinator's answer to `fetch` from the imported model in
// `import_dir` (absent: no import, NoImport). Absent for a missing file,
// TooLarge above 48 MiB, BadOffset past the end (an offset equal to the
// length gets an empty piece), Unreadable for any other read failure, Busy
// when `busy`. Otherwise up to 4 MiB from `offset`, with `total` the length.
BaseTokenizerChunk serve_base_tokenizer_fetch(
    const std::optional<std::filesystem::path>& import_dir, const BaseTokenizerFetch& fetch,
    bool busy = false);

}  // namespace quorvane::protocol
