// Where a training stage's data comes from, and the rule that keeps a
// declared validation corpus apart from the training corpus.
//
// `DataAssignment` is the `data` field of every assignment, an optional field
// of a driven session's opening, and is kept (JSON, "spec_data") in the
// coordinator's job-resume record. JSON: {"kind": "corpus", "shard_uri": ...},
// "rl_learner" or "rl_actor"; the tag may stand anywhere among the keys.
//
//   auto seed = predictable_seed("synthetic://predictable?seed=7");   // 7
//   if (auto ok = data.assert_val_corpus_held_out(); !ok) refuse(ok.error().message());
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wire/record.h"

namespace quorvane::protocol {

// A half-open range [start, end) of u64; JSON {"start": s, "end": e}.
struct U64Range {
  uint64_t start = 0;
  uint64_t end = 0;
  static constexpr std::string_view kName = "Range";
  static constexpr auto kFields =
      wire::fields(wire::field("start", &U64Range::start), wire::field("end", &U64Range::end));
  bool operator==(const U64Range&) const = default;
};

// The synthetic stream's URI prefix that `predictable_seed` recognises.
inline constexpr std::string_view kPredictablePrefix = "synthetic://predictable?";

// "synthetic://predictable?seed=<seed>": the deterministic synthetic stream.
std::string predictable_uri(uint64_t seed);

// A corpus the node reads.
struct DataCorpus {
  std::string shard_uri;
  // The part of the corpus this stage reads, in the dataset reader's units.
  U64Range shard_range;
  std::string content_hash;
  uint32_t batch = 0;
  uint32_t seq_len = 0;
  // The held-out validation corpus; JSON leaves the key out when absent.
  std::optional<std::string> val_shard_uri;

  static constexpr std::string_view kName = "Corpus";
  static constexpr auto kFields = wire::fields(
      wire::field("shard_uri", &DataCorpus::shard_uri),
      wire::field("shard_range", &DataCorpus::shard_range),
      wire::field("content_hash", &DataCorpus::content_hash),
      wire::field("batch", &DataCorpus::batch), wire::field("seq_len", &DataCorpus::seq_len),
      wire::field("val_shard_uri", &DataCorpus::val_shard_uri, wire::kSkipEmpty));
  bool operator==(const DataCorpus&) const = default;
};

// Where a reinforcement-learning learner reads the actors' trajectories.
struct DataRlLearner {
  std::string trajectories_uri;
  static constexpr std::string_view kName = "RlLearner";
  static constexpr auto kFields =
      wire::fields(wire::field("trajectories_uri", &DataRlLearner::trajectories_uri));
  bool operator==(const DataRlLearner&) const = default;
};

// The policy version and pinned weights an actor runs.
struct DataRlActor {
  uint64_t policy_version = 0;
  std::string pinned_weight_hash;
  static constexpr std::string_view kName = "RlActor";
  static constexpr auto kFields =
      wire::fields(wire::field("policy_version", &DataRlActor::policy_version),
                   wire::field("pinned_weight_hash", &DataRlActor::pinned_weight_hash));
  bool operator==(const DataRlActor&) const = default;
};

// A declared validation corpus that is the training corpus under another
// name. `message()` is the text callers report.
struct ValCorpusLeak {
  enum class Kind : uint8_t { kSameCorpus, kSameSeed };
  Kind kind = Kind::kSameCorpus;
  // SameCorpus: the trimmed training URI.
  std::string uri;
  // SameSeed: the shared seed.
  uint64_t seed = 0;

  std::string message() const;
  bool operator==(const ValCorpusLeak&) const = default;
};

struct DataAssignment : std::variant<DataCorpus, DataRlLearner, DataRlActor> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("DataAssignment", wire::alt("Corpus", "corpus"),
                        wire::alt("RlLearner", "rl_learner"), wire::alt("RlActor", "rl_actor"))
          .internally_tagged("kind");

  // The assignment `MeshAssign` starts from: the predictable synthetic
  // stream with seed 0, range [0, 1024), content hash "synthetic", batch 1,
  // 32 tokens per sequence, no validation corpus.
  static DataAssignment default_corpus();

  // Corpus: the held-out rule on shard_uri and val_shard_uri; the RL
  // variants pass unchecked.
  std::expected<void, ValCorpusLeak> assert_val_corpus_held_out() const;

  bool operator==(const DataAssignment&) const = default;
};

// The seed of a URI naming the predictable synthetic stream: it must begin
// with "synthetic://predictable?" (exactly; not trimmed); the last "seed="
// query piece gives the seed, 0 when there is none or its text is not an
// unsigned 64-bit decimal ("+" allowed, leading zeros allowed). Absent for
// any other URI.
std::optional<uint64_t> predictable_seed(std::string_view uri);

// Refuses a validation URI that, trimmed, names the same corpus as the
// trimmed training URI: the same predictable seed, or (when not both are
// predictable streams) the same bytes. An absent validation URI passes.
std::expected<void, ValCorpusLeak> assert_val_corpus_held_out(
    std::string_view train_uri, const std::optional<std::string>& val_uri);

}  // namespace quorvane::protocol
