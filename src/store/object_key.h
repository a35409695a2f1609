// Object keys: the screening every key passes before a store touches it, the
// builders of node shard keys, and the parser that recognises them.
//
//   screen_uri("job/weights/x.bin");          // accepted
//   screen_uri("a/../b");                     // UriEscapesRoot("a/../b")
//   named_shard_uri("J", false, "best", 3, 0, 1);  // "J/weights/best/v=3/stage=0/replica=1.bin"
//   parse_node_object_key("J/weights/best/v=3/stage=0/replica=1.bin")->shape;  // Named
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "store/store_error.h"

namespace quorvane::store {

// The name that marks crash-resume shards; never a save name.
inline constexpr std::string_view kResumeName = "__resume__";

// Refuses a key that begins with "/", contains "//", or has a segment that is
// exactly "." or ".." (UriEscapesRoot carrying the whole key). Everything else
// passes: the empty key, a trailing "/", "...", "..a", any other character.
StoreResult<void> screen_uri(std::string_view key);

// Refuses an empty save name or one containing "/" (UriEscapesRoot), and the
// reserved name "__resume__" (ReservedName).
StoreResult<void> screen_checkpoint_name(std::string_view name);

// `root` joined with `key` once screen_uri accepted the key.
StoreResult<std::filesystem::path> safe_join(const std::filesystem::path& root,
                                             std::string_view key);

// {job}/{weights|adapters}/{name}/v={version}/stage={stage}/replica={replica}.bin
std::string named_shard_uri(std::string_view job, bool adapters, std::string_view name,
                            uint64_t version, uint32_t stage, uint32_t replica);
// {job}/{weights|adapters}/__resume__/e={epoch}/step={step}
std::string resume_step_prefix(std::string_view job, bool adapters, uint64_t epoch, uint64_t step);
// resume_step_prefix(...) + "/stage={stage}/replica={replica}.bin"
std::string resume_shard_uri(std::string_view job, bool adapters, uint64_t epoch, uint64_t step,
                             uint32_t stage, uint32_t replica);
// {job}/import/stage={stage}/replica={replica}.bin
std::string import_shard_uri(std::string_view job, uint32_t stage, uint32_t replica);

struct EpochShape {
  uint64_t epoch = 0;
  uint64_t step = 0;
  bool operator==(const EpochShape&) const = default;
};
struct ResumeShape {
  bool adapters = false;
  uint64_t epoch = 0;
  uint64_t step = 0;
  bool operator==(const ResumeShape&) const = default;
};
struct NamedShape {
  bool adapters = false;
  std::string name;
  uint64_t version = 0;
  bool operator==(const NamedShape&) const = default;
};
using NodeObjectShape = std::variant<EpochShape, ResumeShape, NamedShape>;

// The parsed form of a node object key.
struct NodeObjectKey {
  std::string job;
  uint32_t stage = 0;
  uint32_t replica = 0;
  NodeObjectShape shape;
  bool reducer = false;  // the key ends in ".reducer"

  // The canonical key text, ".reducer" appended when `reducer`.
  std::string to_uri() const;
  bool operator==(const NodeObjectKey&) const = default;
};

// The parsed key, or nothing when `key` is not a canonical node object key
// (wrong shape, numbers with leading zeros or "+", out-of-range numbers, a
// refused screening, a Named key whose name is empty or "__resume__").
std::optional<NodeObjectKey> parse_node_object_key(std::string_view key);

// True exactly for a Named key or its ".reducer" companion.
bool is_versioned_save_key(std::string_view key);

}  // namespace quorvane::store
