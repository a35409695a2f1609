#include "node/dataset/readers.h"

#include <algorithm>
#include <fstream>
#include <unordered_map>

#include "base/le_bytes.h"

namespace quorvane::node {

namespace fs = std::filesystem;

std::string DatasetError::message() const {
  switch (kind) {
    case Kind::kEndOfStream:
      return "end of stream";
    case Kind::kIo:
      return "i/o: " + detail;
    case Kind::kInvalidConfig:
      return "invalid dataset configuration: " + detail;
    case Kind::kMalformed:
      return "malformed or unusable shard: " + detail;
    case Kind::kShardSymlink:
      return "shard " + std::to_string(shard) + " of the dataset directory is a symbolic link";
    case Kind::kShardNotRegular:
      return "shard " + std::to_string(shard) + " of the dataset directory is not a regular file";
  }
  return "dataset error";
}

std::expected<std::unique_ptr<Predictable>, DatasetError> Predictable::create(uint64_t seed,
                                                                              uint32_t batch,
                                                                              uint32_t seq_len,
                                                                              uint32_t vocab) {
  if (batch == 0) return std::unexpected(DatasetError::invalid("batch must be non-zero"));
  if (seq_len == 0) return std::unexpected(DatasetError::invalid("seq_len must be non-zero"));
  if (vocab == 0) return std::unexpected(DatasetError::invalid("vocab must be non-zero"));
  return std::unique_ptr<Predictable>(new Predictable(seed, batch, seq_len, vocab));
}

std::expected<Microbatch, DatasetError> Predictable::next() {
  Microbatch mb;
  mb.batch = batch_;
  mb.seq_len = seq_len_;
  const size_t n = size_t{batch_} * seq_len_;
  mb.inputs.resize(n);
  mb.targets.resize(n);
  for (size_t i = 0; i < n; ++i) {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    const auto input = static_cast<uint32_t>(z % vocab_);
    mb.inputs[i] = input;
    mb.targets[i] = static_cast<uint32_t>((uint64_t{input} + 1) % vocab_);
  }
  emitted_ += n;
  return mb;
}

namespace {

constexpr int32_t kShardMagic = 20240520;
constexpr size_t kHeaderBytes = 1024;
constexpr size_t kMaxRun = 4096;

std::expected<std::vector<uint8_t>, DatasetError> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(DatasetError::io("cannot open " + path.string()));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(DatasetError::io("cannot read " + path.string()));
  return bytes;
}

}  // namespace

std::expected<std::unique_ptr<FineWebShard>, DatasetError> FineWebShard::open_replica_inner(
    const fs::path& path, uint32_t batch, uint32_t seq_len, uint32_t vocab, uint32_t replica_index,
    uint32_t num_replicas, bool validate_tokens) {
  if (batch == 0) return std::unexpected(DatasetError::invalid("batch must be non-zero"));
  if (seq_len == 0) return std::unexpected(DatasetError::invalid("seq_len must be non-zero"));
  if (vocab == 0) return std::unexpected(DatasetError::invalid("vocab must be non-zero"));
  if (num_replicas == 0)
    return std::unexpected(DatasetError::invalid("num_replicas must be non-zero"));
  if (replica_index >= num_replicas) {
    return std::unexpected(DatasetError::invalid("replica_index must be < num_replicas"));
  }
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() < kHeaderBytes) {
    return std::unexpected(DatasetError::malformed("shard file shorter than 256-i32 header"));
  }
  auto word = [&](size_t i) {
    return static_cast<int32_t>(load_le<uint32_t>(bytes->data() + 4 * i));
  };
  if (word(0) != kShardMagic) {
    return std::unexpected(
        DatasetError::malformed("bad shard magic (expected modded-nanogpt 20240520)"));
  }
  if (word(1) != 1)
    return std::unexpected(DatasetError::malformed("unsupported shard version (expected 1)"));
  if (word(2) < 0) {
    return std::unexpected(DatasetError::malformed("shard header declares a negative token count"));
  }
  for (size_t i = 3; i < 256; ++i) {
    if (word(i) != 0)
      return std::unexpected(DatasetError::malformed("shard header padding must be zero"));
  }
  const auto count = static_cast<uint64_t>(word(2));
  if (bytes->size() != kHeaderBytes + 2 * count) {
    return std::unexpected(
        DatasetError::malformed("shard byte length does not match header token count"));
  }
  std::vector<uint16_t> tokens(count);
  for (size_t i = 0; i < count; ++i)
    tokens[i] = load_le<uint16_t>(bytes->data() + kHeaderBytes + 2 * i);
  if (validate_tokens) {
    size_t run = 0;
    for (size_t i = 0; i < count; ++i) {
      if (tokens[i] >= vocab) {
        return std::unexpected(
            DatasetError::malformed("shard token id is outside the configured vocab"));
      }
      run = (i > 0 && tokens[i] == tokens[i - 1]) ? run + 1 : 1;
      if (run > kMaxRun) {
        return std::unexpected(DatasetError::malformed(
            "shard holds a run of more than 4096 identical tokens (an unfilled hole of an "
            "interrupted download)"));
      }
    }
  }
  const uint64_t per = count / num_replicas;
  if (per < uint64_t{batch} * seq_len + 1) {
    return std::unexpected(DatasetError::malformed(
        "shard window (num_tokens / num_replicas) has fewer tokens than batch * seq_len + 1"));
  }
  std::unique_ptr<FineWebShard> out(new FineWebShard());
  out->window_.assign(tokens.begin() + static_cast<ptrdiff_t>(replica_index * per),
                      tokens.begin() + static_cast<ptrdiff_t>((replica_index + 1) * per));
  out->batch_ = batch;
  out->seq_len_ = seq_len;
  return out;
}

uint64_t FineWebShard::draws_per_pass() const {
  return (window_.size() - 1) / (size_t{batch_} * seq_len_);
}

std::expected<Microbatch, DatasetError> FineWebShard::next() {
  const size_t n = size_t{batch_} * seq_len_;
  if (pos_ + n + 1 > window_.size()) pos_ = 0;
  Microbatch mb;
  mb.batch = batch_;
  mb.seq_len = seq_len_;
  mb.inputs.assign(window_.begin() + static_cast<ptrdiff_t>(pos_),
                   window_.begin() + static_cast<ptrdiff_t>(pos_ + n));
  mb.targets.assign(window_.begin() + static_cast<ptrdiff_t>(pos_ + 1),
                    window_.begin() + static_cast<ptrdiff_t>(pos_ + n + 1));
  pos_ += n;
  return mb;
}

std::expected<std::unique_ptr<MultiShardReader>, DatasetError> MultiShardReader::open_dir(
    const fs::path& dir, uint32_t batch, uint32_t seq_len, uint32_t vocab, uint32_t replica_index,
    uint32_t num_replicas) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".bin") names.push_back(it->path());
  }
  if (ec) return std::unexpected(DatasetError::io(ec.message()));
  if (names.empty()) {
    return std::unexpected(DatasetError::invalid("no .bin shards in the dataset directory"));
  }
  std::sort(names.begin(), names.end());
  std::unique_ptr<MultiShardReader> out(new MultiShardReader());
  for (size_t i = 0; i < names.size(); ++i) {
    const auto st = fs::symlink_status(names[i], ec);
    if (ec) return std::unexpected(DatasetError::io(ec.message()));
    if (fs::is_symlink(st))
      return std::unexpected(DatasetError{DatasetError::Kind::kShardSymlink, "", i});
    if (!fs::is_regular_file(st)) {
      return std::unexpected(DatasetError{DatasetError::Kind::kShardNotRegular, "", i});
    }
    auto shard = FineWebShard::open_replica_inner(names[i], batch, seq_len, vocab, replica_index,
                                                  num_replicas, true);
    if (!shard) return std::unexpected(shard.error());
    out->shards_.push_back(std::move(*shard));
  }
  return out;
}

std::expected<Microbatch, DatasetError> MultiShardReader::next() {
  if (drawn_in_current_ >= shards_[current_]->draws_per_pass()) {
    current_ = (current_ + 1) % shards_.size();
    drawn_in_current_ = 0;
  }
  ++drawn_in_current_;
  return shards_[current_]->next();
}

std::expected<void, DatasetError> write_token_shard(const fs::path& path,
                                                    const std::vector<uint16_t>& tokens) {
  std::vector<uint8_t> out(kHeaderBytes, 0);
  store_le(out.data(), static_cast<uint32_t>(kShardMagic));
  store_le(out.data() + 4, uint32_t{1});
  store_le(out.data() + 8, static_cast<uint32_t>(tokens.size()));
  for (uint16_t t : tokens) append_le(out, t);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  f.close();
  if (!f) return std::unexpected(DatasetError::io("cannot write " + path.string()));
  return {};
}

}  // namespace quorvane::node
