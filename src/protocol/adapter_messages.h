// LoRA adapter traffic between the coordinator and a serving node:
// registration by push (RegisterAdapter chunks, RegisterAdapterAck answers),
// registration by fetch (FetchAdapter and its validation), and unloading
// (UnloadAdapter, AdapterUnloaded). Chunk bytes never reach a log line.
//
//   if (auto ok = fetch.validate(); !ok) ack_refused(AdapterAckRefusal::invalid());
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/ids.h"
#include "protocol/serving_source.h"
#include "wire/codec.h"

namespace quorvane::protocol {

// One chunk's place in a chunked adapter; 16 bytes.
struct AdapterChunk {
  uint32_t index = 0;
  uint32_t count = 0;
  uint64_t total_bytes = 0;

  static constexpr std::string_view kName = "AdapterChunk";
  static constexpr auto kFields =
      wire::fields(wire::field("index", &AdapterChunk::index),
                   wire::field("count", &AdapterChunk::count),
                   wire::field("total_bytes", &AdapterChunk::total_bytes));
  bool operator==(const AdapterChunk&) const = default;
};

// One pushed chunk of an adapter: 48 bytes plus the chunk's bytes.
struct RegisterAdapter {
  JobId job_id;
  uint32_t id = 0;
  uint64_t registration = 0;
  AdapterChunk chunk;
  std::vector<uint8_t> bytes;

  using T = RegisterAdapter;
  static constexpr std::string_view kName = "RegisterAdapter";
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &T::job_id), wire::field("id", &T::id),
      wire::field("registration", &T::registration), wire::field("chunk", &T::chunk),
      wire::field("bytes", &T::bytes, wire::kDebugLenLabel));
  bool operator==(const RegisterAdapter&) const = default;
};

struct AdapterOverBudget {
  uint64_t declared = 0;
  uint64_t free = 0;
  uint64_t free_total = 0;
  uint64_t free_device = 0;

  using T = AdapterOverBudget;
  static constexpr std::string_view kName = "OverBudget";
  static constexpr auto kFields = wire::fields(
      wire::field("declared", &T::declared), wire::field("free", &T::free),
      wire::field("free_total", &T::free_total), wire::field("free_device", &T::free_device));
  bool operator==(const AdapterOverBudget&) const = default;
};

#define QV_ADAPTER_UNIT(Type, Name)                                    \
  struct Type {                                                        \
    static constexpr std::string_view kName = Name;                    \
    static constexpr auto kFields = wire::fields();                    \
    bool operator==(const Type&) const = default;                      \
  }
QV_ADAPTER_UNIT(AdapterUnsupported, "Unsupported");
QV_ADAPTER_UNIT(AdapterInvalid, "Invalid");
QV_ADAPTER_UNIT(AdapterFetchFailed, "Fetch");
QV_ADAPTER_UNIT(AdapterDigestMismatch, "Digest");
QV_ADAPTER_UNIT(AdapterLoadOom, "LoadOom");
QV_ADAPTER_UNIT(AdapterSlotEnded, "SlotEnded");
QV_ADAPTER_UNIT(AdapterHeld, "Held");
QV_ADAPTER_UNIT(AdapterInUse, "InUse");
#undef QV_ADAPTER_UNIT

struct AdapterAckRefusal
    : std::variant<AdapterOverBudget, AdapterUnsupported, AdapterInvalid, AdapterFetchFailed,
                   AdapterDigestMismatch, AdapterLoadOom, AdapterSlotEnded> {
  using variant::variant;
  static constexpr auto kVariants = wire::enumeration(
      "AdapterAckRefusal", wire::alt("OverBudget", "over_budget"),
      wire::alt("Unsupported", "unsupported"), wire::alt("Invalid", "invalid"),
      wire::alt("Fetch", "fetch"), wire::alt("Digest", "digest"), wire::alt("LoadOom", "load_oom"),
      wire::alt("SlotEnded", "slot_ended"));
  bool operator==(const AdapterAckRefusal&) const = default;
};

// Device and host bytes an adapter occupies (Loaded) or gave back (Unloaded).
struct AdapterBytes {
  uint64_t device_bytes = 0;
  uint64_t host_bytes = 0;

  static constexpr std::string_view kName = "AdapterBytes";
  static constexpr auto kFields =
      wire::fields(wire::field("device_bytes", &AdapterBytes::device_bytes),
                   wire::field("host_bytes", &AdapterBytes::host_bytes));
  bool operator==(const AdapterBytes&) const = default;
};

struct AdapterRefused {
  AdapterAckRefusal reason;

  static constexpr std::string_view kName = "Refused";
  static constexpr auto kFields = wire::fields(wire::field("reason", &AdapterRefused::reason));
  bool operator==(const AdapterRefused&) const = default;
};

// Held (more chunks due), Loaded { device_bytes, host_bytes }, Refused { reason }.
struct AdapterAckOutcome : std::variant<AdapterHeld, AdapterBytes, AdapterRefused> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("AdapterAckOutcome", wire::alt("Held", "held"),
                        wire::alt("Loaded", "loaded"), wire::alt("Refused", "refused"));
  bool operator==(const AdapterAckOutcome&) const = default;
};

// 29 bytes Held, 45 Loaded, 62 Refused OverBudget, 30 other refusals.
struct RegisterAdapterAck {
  JobId job_id;
  uint64_t registration = 0;
  uint32_t index = 0;  // 0 when a whole fetch is refused
  AdapterAckOutcome outcome;

  using T = RegisterAdapterAck;
  static constexpr std::string_view kName = "RegisterAdapterAck";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("registration", &T::registration),
                   wire::field("index", &T::index), wire::field("outcome", &T::outcome));
  bool operator==(const RegisterAdapterAck&) const = default;
};

struct FetchBlock {
  uint32_t block = 0;
  std::vector<ServingChunk> chunks;

  static constexpr std::string_view kName = "FetchBlock";
  static constexpr auto kFields = wire::fields(wire::field("block", &FetchBlock::block),
                                               wire::field("chunks", &FetchBlock::chunks));
  bool operator==(const FetchBlock&) const = default;
};

struct FetchAdapterError;

// The coordinator's order to fetch an adapter's content-addressed chunks:
// 72 bytes plus, per block, 8 bytes and 40 per chunk.
struct FetchAdapter {
  JobId job_id;
  uint32_t id = 0;
  uint64_t registration = 0;
  std::array<uint8_t, 32> root{};
  std::vector<FetchBlock> blocks;
  uint64_t total_bytes = 0;

  static constexpr size_t kMaxBlocks = 1024;
  static constexpr size_t kMaxChunks = 16384;
  static constexpr uint64_t kMaxBytes = uint64_t{1} << 30;

  // The first failed rule: more than 1,024 blocks; more than 16,384 chunks;
  // then block by block a number not above the previous one (the first
  // compared with 0), a block without chunks or a chunk of length 0; last a
  // saturating chunk-length sum above 1 GiB or unequal to total_bytes.
  std::expected<void, FetchAdapterError> validate() const;

  using T = FetchAdapter;
  static constexpr std::string_view kName = "FetchAdapter";
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &T::job_id), wire::field("id", &T::id),
      wire::field("registration", &T::registration), wire::field("root", &T::root),
      wire::field("blocks", &T::blocks), wire::field("total_bytes", &T::total_bytes));
  // job_id, id, registration, root, total_bytes, then "blocks_len".
  static void wire_debug(wire::DebugWriter& d, const FetchAdapter& v);
  bool operator==(const FetchAdapter&) const = default;
};

struct FetchAdapterError {
  enum class Kind : uint8_t { kTooManyBlocks, kTooManyChunks, kBlockOrder, kEmptyChunk, kTotalBytes };
  Kind kind = Kind::kTooManyBlocks;
  // kTooManyBlocks/kTooManyChunks: count, max. kBlockOrder: block, previous.
  // kEmptyChunk: block, chunk position (the block's chunk count when it has
  // none). kTotalBytes: total_bytes, sum, max.
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t c = 0;

  std::string message() const;
  bool operator==(const FetchAdapterError&) const = default;
};

// Unload an adapter; 29 bytes.
struct UnloadAdapter {
  JobId job_id;
  uint32_t id = 0;
  uint64_t fence = 0;
  bool force = false;

  using T = UnloadAdapter;
  static constexpr std::string_view kName = "UnloadAdapter";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("id", &T::id),
                   wire::field("fence", &T::fence), wire::field("force", &T::force));
  bool operator==(const UnloadAdapter&) const = default;
};

// Unloaded { device_bytes, host_bytes }, InUse, Unsupported.
struct UnloadOutcome : std::variant<AdapterBytes, AdapterInUse, AdapterUnsupported> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("UnloadOutcome", wire::alt("Unloaded", "unloaded"),
                        wire::alt("InUse", "in_use"), wire::alt("Unsupported", "unsupported"));
  bool operator==(const UnloadOutcome&) const = default;
};

// The answer to UnloadAdapter; 29 bytes, 45 when Unloaded.
struct AdapterUnloaded {
  JobId job_id;
  uint32_t id = 0;
  uint64_t fence = 0;
  UnloadOutcome outcome;

  using T = AdapterUnloaded;
  static constexpr std::string_view kName = "AdapterUnloaded";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &T::job_id), wire::field("id", &T::id),
                   wire::field("fence", &T::fence), wire::field("outcome", &T::outcome));
  bool operator==(const AdapterUnloaded&) const = default;
};

}  // namespace quorvane::protocol
