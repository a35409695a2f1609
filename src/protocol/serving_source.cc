#include "protocol/serving_source.h"

#include <fmt/format.h>

#include <limits>

namespace quorvane::protocol {
namespace {

using Error = ServingSourceIdentityError;
using Kind = Error::Kind;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t x, uint64_t y) { return x > kU64Max - y ? kU64Max : x + y; }

uint64_t chunk_sum(const std::vector<ServingChunk>& chunks) {
  uint64_t s = 0;
  for (const ServingChunk& c : chunks) s = sat_add(s, c.len);
  return s;
}

uint64_t block_chunk_sum(const std::vector<std::vector<ServingChunk>>& blocks) {
  uint64_t s = 0;
  for (const auto& block : blocks) s = sat_add(s, chunk_sum(block));
  return s;
}

std::unexpected<Error> fail(Kind kind, uint64_t a = 0, uint64_t b = 0) {
  return std::unexpected(Error{kind, a, b});
}

bool lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits, '-', '.', '_', and never two dots in a row: a name that
// can never be a path.
bool plain_name(std::string_view s) {
  char prev = 0;
  for (char c : s) {
    if (!(ascii_alnum(c) || c == '-' || c == '.' || c == '_')) return false;
    if (c == '.' && prev == '.') return false;
    prev = c;
  }
  return true;
}

bool repo_part(std::string_view s) { return !s.empty() && ascii_alnum(s[0]) && plain_name(s); }

struct KindInfo {
  std::string_view name;
  std::string_view field_a;
  std::string_view field_b;
};

constexpr KindInfo kKinds[] = {
    {"TooManyBlocks", "count", "max"},    {"TooManyChunks", "count", "max"},
    {"ConfigTooLarge", "len", "max"},     {"EmptyChunk", "block", "chunk"},
    {"MalformedRevision", "len", "max"},  {"NoArtifactBytes", "", ""},
    {"ArtifactTooLarge", "bytes", "max"}, {"JoinTooLarge", "bytes", "max"},
    {"HubNeedsCommit", "", ""},           {"MalformedHubRepo", "len", ""},
    {"HubFiles", "count", "max"},         {"MalformedHubFile", "file", ""},
    {"VisionChunks", "count", "max"},     {"EmptyVisionChunk", "chunk", ""},
    {"VisionBytes", "bytes", "max"},
};

void debug_root(wire::DebugWriter& d, const std::array<uint8_t, 32>& root) {
  wire::Codec<std::array<uint8_t, 32>>::debug(d, root);
}

}  // namespace

std::expected<void, Error> ServingHub::check(const std::optional<std::string>& revision) const {
  if (!revision || revision->size() != 40 || !lower_hex(*revision))
    return fail(Kind::kHubNeedsCommit);
  const size_t slash = repo.find('/');
  const bool repo_ok = repo.size() <= 128 && slash != std::string::npos &&
                       repo.find('/', slash + 1) == std::string::npos &&
                       repo_part(std::string_view(repo).substr(0, slash)) &&
                       repo_part(std::string_view(repo).substr(slash + 1));
  if (!repo_ok) return fail(Kind::kMalformedHubRepo, repo.size());
  if (files.empty() || files.size() > 1024) return fail(Kind::kHubFiles, files.size(), 1024);
  constexpr std::string_view kSuffix = ".safetensors";
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& n = files[i].name;
    const bool ok = n.size() >= kSuffix.size() + 1 && n.size() <= 255 && n.ends_with(kSuffix) &&
                    plain_name(n) && files[i].len != 0;
    if (!ok) return fail(Kind::kMalformedHubFile, i);
  }
  return {};
}

uint64_t ServingSourceIdentity::artifact_bytes_cap() const {
  const uint64_t sum = block_chunk_sum(blocks);
  return sat_add(sat_add(sum, sum), kArtifactSlack);
}

std::expected<void, Error> ServingSourceIdentity::validate() const {
  if (blocks.size() > kMaxBlocks) return fail(Kind::kTooManyBlocks, blocks.size(), kMaxBlocks);
  if (!blocks.empty()) {
    size_t total = 0;
    for (const auto& block : blocks) total += block.size();
    if (total > kMaxChunks) return fail(Kind::kTooManyChunks, total, kMaxChunks);
  }
  if (config_json.size() > kMaxConfigBytes) {
    return fail(Kind::kConfigTooLarge, config_json.size(), kMaxConfigBytes);
  }
  for (size_t bi = 0; bi < blocks.size(); ++bi) {
    for (size_t ci = 0; ci < blocks[bi].size(); ++ci) {
      if (blocks[bi][ci].len == 0) return fail(Kind::kEmptyChunk, bi, ci);
    }
  }
  if (revision &&
      (revision->empty() || revision->size() > kMaxRevisionLen || !lower_hex(*revision))) {
    return fail(Kind::kMalformedRevision, revision->size(), kMaxRevisionLen);
  }
  if (hub) {
    if (auto ok = hub->check(revision); !ok) return ok;
  }
  if (vision) {
    const auto& chunks = vision->chunks;
    if (chunks.empty() || chunks.size() > kMaxVisionChunks) {
      return fail(Kind::kVisionChunks, chunks.size(), kMaxVisionChunks);
    }
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (chunks[i].len == 0) return fail(Kind::kEmptyVisionChunk, i);
    }
    const uint64_t sum = chunk_sum(chunks);
    if (vision->bytes == 0 || vision->bytes > sum)
      return fail(Kind::kVisionBytes, vision->bytes, sum);
  }
  if (artifact_bytes == 0) return fail(Kind::kNoArtifactBytes);
  if (const uint64_t cap = artifact_bytes_cap(); artifact_bytes > cap) {
    return fail(Kind::kArtifactTooLarge, artifact_bytes, cap);
  }
  if (const uint64_t sum = block_chunk_sum(blocks); join_excess_bytes > sum) {
    return fail(Kind::kJoinTooLarge, join_excess_bytes, sum);
  }
  return {};
}

void ServingVisionSource::wire_debug(wire::DebugWriter& d, const ServingVisionSource& v) {
  d.begin_struct("ServingVisionSource");
  d.field("root");
  debug_root(d, v.root);
  d.field("chunks");
  d.text(std::to_string(v.chunks.size()));
  d.field("bytes");
  d.text(std::to_string(v.bytes));
  d.end_struct();
}

void ServingSourceIdentity::wire_debug(wire::DebugWriter& d, const ServingSourceIdentity& v) {
  size_t chunks = 0;
  for (const auto& block : v.blocks) chunks += block.size();
  d.begin_struct("ServingSourceIdentity");
  d.field("root");
  debug_root(d, v.root);
  d.field("config_json_len");
  d.text(std::to_string(v.config_json.size()));
  d.field("blocks");
  d.text(std::to_string(v.blocks.size()));
  d.field("chunks");
  d.text(std::to_string(chunks));
  d.field("revision");
  wire::Codec<std::optional<std::string>>::debug(d, v.revision);
  d.field("artifact_bytes");
  d.text(std::to_string(v.artifact_bytes));
  d.field("join_excess_bytes");
  d.text(std::to_string(v.join_excess_bytes));
  d.field("hub_repo");
  wire::Codec<std::optional<std::string>>::debug(
      d, v.hub ? std::optional<std::string>(v.hub->repo) : std::nullopt);
  d.field("hub_files");
  wire::Codec<std::optional<uint64_t>>::debug(
      d, v.hub ? std::optional<uint64_t>(v.hub->files.size()) : std::nullopt);
  d.field("vision");
  wire::Codec<std::optional<ServingVisionSource>>::debug(d, v.vision);
  d.end_struct();
}

std::string_view ServingSourceIdentityError::name() const {
  return kKinds[static_cast<size_t>(kind)].name;
}

std::string ServingSourceIdentityError::message() const {
  switch (kind) {
    case Kind::kTooManyBlocks:
      return fmt::format("serving source names {} blocks (at most {})", a, b);
    case Kind::kTooManyChunks:
      return fmt::format("serving source names {} chunks (at most {})", a, b);
    case Kind::kConfigTooLarge:
      return fmt::format("serving source config.json is {} bytes (at most {})", a, b);
    case Kind::kEmptyChunk:
      return fmt::format("serving source block {} chunk {} has length 0", a, b);
    case Kind::kMalformedRevision:
      return fmt::format(
          "serving source revision of {} characters is not 1-{} lower-case hex digits", a, b);
    case Kind::kNoArtifactBytes:
      return "serving source names an artifact of 0 bytes";
    case Kind::kArtifactTooLarge:
      return fmt::format("serving source names an artifact of {} bytes (at most {})", a, b);
    case Kind::kJoinTooLarge:
      return fmt::format("serving source names a join excess of {} bytes (at most its chunks' {})",
                         a, b);
    case Kind::kHubNeedsCommit:
      return "serving source names a hub without a 40-character lower-case hex commit";
    case Kind::kMalformedHubRepo:
      return fmt::format(
          "serving source names a hub repo of {} characters that is not <org>/<name>", a);
    case Kind::kHubFiles:
      return fmt::format("serving source names {} hub files (1 to {})", a, b);
    case Kind::kMalformedHubFile:
      return fmt::format(
          "serving source hub file {} is not a plain .safetensors name of a length above 0", a);
    case Kind::kVisionChunks:
      return fmt::format("serving source vision tower names {} chunks (1 to {})", a, b);
    case Kind::kEmptyVisionChunk:
      return fmt::format("serving source vision chunk {} has length 0", a);
    case Kind::kVisionBytes:
      return fmt::format("serving source vision tower names {} bytes (1 to its chunks' {})", a, b);
  }
  return {};
}

std::string ServingSourceIdentityError::debug() const {
  const KindInfo& k = kKinds[static_cast<size_t>(kind)];
  if (k.field_a.empty()) return std::string(k.name);
  if (k.field_b.empty()) return fmt::format("{} {{ {}: {} }}", k.name, k.field_a, a);
  return fmt::format("{} {{ {}: {}, {}: {} }}", k.name, k.field_a, a, k.field_b, b);
}

}  // namespace quorvane::protocol
