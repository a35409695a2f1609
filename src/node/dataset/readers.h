// The dataset readers a training stage draws microbatches from: the
// predictable synthetic stream (the built-in corpus: generated on the node,
// nothing to download), one token shard, or every token shard of a
// directory.
//
//   auto r = Predictable::create(/*seed=*/5, /*batch=*/2, /*seq_len=*/8, /*vocab=*/256);
//   auto mb = (*r)->next();       // inputs and targets, batch * seq_len ids each
//
// Token shard files: 256 little-endian i32 (magic 20240520, version 1, the
// token count, zeros), then the tokens as little-endian u16.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::node {

struct Microbatch {
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> targets;
  uint32_t batch = 0;
  uint32_t seq_len = 0;
  bool operator==(const Microbatch&) const = default;
};

struct DatasetError {
  enum class Kind : uint8_t {
    kEndOfStream,
    kIo,
    kInvalidConfig,
    kMalformed,
    kShardSymlink,
    kShardNotRegular
  };
  Kind kind = Kind::kIo;
  std::string detail;
  uint64_t shard = 0;

  static DatasetError io(std::string d) { return {Kind::kIo, std::move(d), 0}; }
  static DatasetError invalid(std::string d) { return {Kind::kInvalidConfig, std::move(d), 0}; }
  static DatasetError malformed(std::string d) { return {Kind::kMalformed, std::move(d), 0}; }
  std::string message() const;
};

class DatasetReader {
 public:
  virtual ~DatasetReader() = default;
  virtual std::expected<Microbatch, DatasetError> next() = 0;
};

// SplitMix64 pairs: input z mod vocab, target (input + 1) mod vocab.
class Predictable final : public DatasetReader {
 public:
  // Refuses a zero batch, then seq_len, then vocab.
  static std::expected<std::unique_ptr<Predictable>, DatasetError> create(uint64_t seed,
                                                                          uint32_t batch,
                                                                          uint32_t seq_len,
                                                                          uint32_t vocab);
  std::expected<Microbatch, DatasetError> next() override;
  uint64_t seed() const { return state_; }

 private:
  Predictable(uint64_t seed, uint32_t batch, uint32_t seq_len, uint32_t vocab)
      : state_(seed), batch_(batch), seq_len_(seq_len), vocab_(vocab) {}
  uint64_t state_;
  uint64_t emitted_ = 0;
  uint32_t batch_, seq_len_, vocab_;
};

// One replica's window of one token shard; draws consecutive
// batch * seq_len + 1 token spans and starts over at the window's start.
class FineWebShard final : public DatasetReader {
 public:
  static std::expected<std::unique_ptr<FineWebShard>, DatasetError> open_replica_inner(
      const std::filesystem::path& path, uint32_t batch, uint32_t seq_len, uint32_t vocab,
      uint32_t replica_index, uint32_t num_replicas, bool validate_tokens);
  std::expected<Microbatch, DatasetError> next() override;
  // Draws before the window starts over.
  uint64_t draws_per_pass() const;

 private:
  FineWebShard() = default;
  std::vector<uint16_t> window_;
  size_t pos_ = 0;
  uint32_t batch_ = 0, seq_len_ = 0;
};

// Every ".bin" shard of a directory (sorted by name), one after another.
class MultiShardReader final : public DatasetReader {
 public:
  static std::expected<std::unique_ptr<MultiShardReader>, DatasetError> open_dir(
      const std::filesystem::path& dir, uint32_t batch, uint32_t seq_len, uint32_t vocab,
      uint32_t replica_index, uint32_t num_replicas);
  std::expected<Microbatch, DatasetError> next() override;

 private:
  std::vector<std::unique_ptr<FineWebShard>> shards_;
  size_t current_ = 0;
  uint64_t drawn_in_current_ = 0;
};

// Writes a token shard file (tests and local corpora).
std::expected<void, DatasetError> write_token_shard(const std::filesystem::path& path,
                                                    const std::vector<uint16_t>& tokens);

}  // namespace quorvane::node
