#include "protocol/data_assignment.h"

#include <fmt/format.h>

#include "protocol/unicode_space.h"

namespace quorvane::protocol {
namespace {

// An unsigned 64-bit decimal with an optional single "+"; anything else
// (empty, a sign alone, "-", other characters, overflow) reads as 0.
uint64_t seed_value(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string predictable_uri(uint64_t seed) {
  return std::string(kPredictablePrefix) + "seed=" + std::to_string(seed);
}

std::optional<uint64_t> predictable_seed(std::string_view uri) {
  if (!uri.starts_with(kPredictablePrefix)) return std::nullopt;
  std::string_view rest = uri.substr(kPredictablePrefix.size());
  uint64_t seed = 0;
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with("seed=")) seed = seed_value(piece.substr(5));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return seed;
}

std::expected<void, ValCorpusLeak> assert_val_corpus_held_out(
    std::string_view train_uri, const std::optional<std::string>& val_uri) {
  if (!val_uri) return {};
  const std::string_view train = trim_unicode_space(train_uri);
  const std::string_view val = trim_unicode_space(*val_uri);
  const auto train_seed = predictable_seed(train);
  const auto val_seed = predictable_seed(val);
  if (train_seed && val_seed) {
    if (*train_seed == *val_seed) {
      return std::unexpected(ValCorpusLeak{ValCorpusLeak::Kind::kSameSeed, {}, *train_seed});
    }
    return {};
  }
  if (train == val) {
    return std::unexpected(ValCorpusLeak{ValCorpusLeak::Kind::kSameCorpus, std::string(train), 0});
  }
  return {};
}

std::string ValCorpusLeak::message() const {
  if (kind == Kind::kSameCorpus) {
    return fmt::format(
        "the declared validation corpus is the training corpus ({}): a validation loss measured "
        "on it is the training loss under another name",
        uri);
  }
  return fmt::format(
      "the declared validation stream is `synthetic://predictable?seed={}`, the training "
      "stream's own seed \u2014 the generator is a pure function of the seed, so the two streams "
      "are bit-identical (omit the validation URI and the node derives a held-out seed instead)",
      seed);
}

DataAssignment DataAssignment::default_corpus() {
  DataCorpus c;
  c.shard_uri = predictable_uri(0);
  c.shard_range = {0, 1024};
  c.content_hash = "synthetic";
  c.batch = 1;
  c.seq_len = 32;
  return c;
}

std::expected<void, ValCorpusLeak> DataAssignment::assert_val_corpus_held_out() const {
  if (const auto* c = std::get_if<DataCorpus>(this)) {
    return protocol::assert_val_corpus_held_out(c->shard_uri, c->val_shard_uri);
  }
  return {};
}

}  // namespace quorvane::protocol
