// ArtifactWriter: writes a serving artifact in one forward pass over a byte
// sink (a Publish, a vector, any type with
// `std::expected<void, std::error_code> write_all(std::span<const uint8_t>)`),
// hashing every byte as it goes; nothing is held back or read again.
//
//   auto w = ArtifactWriter<Publish>::begin(std::move(*publish), header);
//   w->write_tensor(TensorSpec::of(0, t), artifact_bytes(t.payload));
//   auto [sink, hash] = *std::move(*w).finish(num_blocks);
//   std::move(sink).commit();
//
// Errors are BackendError::Io ("artifact write: ..."); a failed write
// poisons the writer, which then refuses every call.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "backend/artifact/artifact_format.h"
#include "backend/error/backend_error.h"
#include "backend/formats/shard_records.h"
#include "crypto/blake3_hash.h"

namespace quorvane::backend::artifact {

// What the writer needs of a tensor besides its bytes.
struct TensorSpec {
  std::string name;
  std::vector<uint32_t> shape;
  uint32_t block = 0;
  uint8_t kind = 0;  // kind tag

  static TensorSpec of(uint32_t block, const NamedTensor& t);
};

// The bytes to write for a payload: dense values as little-endian floats
// (a new buffer), quant and raw bytes borrowed as held.
struct ArtifactBytes {
  std::vector<uint8_t> owned;
  std::span<const uint8_t> view;
  std::span<const uint8_t> bytes() const { return view; }
};
ArtifactBytes artifact_bytes(const TensorPayload& payload);

// "artifact write: <error's text>".
BackendError wr_err(std::error_code ec);

// The sink-independent part of the writer: entries, hash, count, poison.
class WriterState {
 public:
  // Checks the header; the 12-byte preamble then the header to write.
  static std::expected<std::vector<uint8_t>, BackendError> preamble(std::string_view header);
  void started(std::span<const uint8_t> preamble, std::string_view header);

  // The padding length before a tensor so described, after the checks; the
  // caller writes the padding, then the bytes, then calls wrote().
  std::expected<uint64_t, BackendError> place(const TensorSpec& spec);
  void wrote(const TensorSpec& spec, uint64_t offset, std::span<const uint8_t> bytes);
  // wrote() in two steps, so the hash can run beside the sink's write: the
  // bytes into the hash, then the entry and the count.
  void hash(std::span<const uint8_t> bytes) { hasher_.update(bytes); }
  void recorded(const TensorSpec& spec, uint64_t offset, uint64_t length);
  void pad(uint64_t n);  // hashes n zero bytes
  void poison() { poisoned_ = true; }
  uint64_t count() const { return count_; }

  // Index and trailer, checked; hashed.
  std::expected<std::vector<uint8_t>, BackendError> tail(uint32_t blocks);
  crypto::Blake3Digest digest() const { return hasher_.finalize(); }

  static std::span<const uint8_t> zeros();

 private:
  std::vector<Entry> entries_;
  crypto::Blake3 hasher_;
  uint64_t count_ = 0;
  bool poisoned_ = false;
};

// Tensors from this size on are hashed beside the sink's write.
inline constexpr size_t kHashBesideMin = 4u << 20;

template <class Sink>
class ArtifactWriter {
 public:
  // Writes magic, version, header length and header. On failure the sink is
  // dropped (a Publish then deletes its temporary file).
  static std::expected<ArtifactWriter, BackendError> begin(Sink sink, std::string_view header) {
    auto pre = WriterState::preamble(header);
    if (!pre) return std::unexpected(pre.error());
    ArtifactWriter w(std::move(sink));
    if (auto r = w.sink_.write_all(*pre); !r) return std::unexpected(wr_err(r.error()));
    auto hb = std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    if (auto r = w.sink_.write_all(hb); !r) return std::unexpected(wr_err(r.error()));
    w.state_.started(*pre, header);
    return w;
  }

  // Pads to the kind's alignment, writes the bytes and records the entry.
  // The bytes are not checked against the shape (readers do that).
  std::expected<void, BackendError> write_tensor(const TensorSpec& spec,
                                                 std::span<const uint8_t> bytes) {
    auto padding = state_.place(spec);
    if (!padding) return std::unexpected(padding.error());
    uint64_t offset = state_.count() + *padding;
    uint64_t left = *padding;
    while (left > 0) {
      auto z = WriterState::zeros().first(std::min<uint64_t>(left, WriterState::zeros().size()));
      if (auto r = sink_.write_all(z); !r) {
        state_.poison();
        return std::unexpected(wr_err(r.error()));
      }
      state_.pad(z.size());
      left -= z.size();
    }
    if (bytes.size() < kHashBesideMin) {
      if (auto r = sink_.write_all(bytes); !r) {
        state_.poison();
        return std::unexpected(wr_err(r.error()));
      }
      state_.wrote(spec, offset, bytes);
      return {};
    }
    // A large tensor is hashed on a second thread while the sink takes it;
    // both only read `bytes`, and the hash is joined before anything else
    // touches the state.
    auto hashing = std::async(std::launch::async, [this, bytes] { state_.hash(bytes); });
    auto r = sink_.write_all(bytes);
    hashing.wait();
    if (!r) {
      state_.poison();
      return std::unexpected(wr_err(r.error()));
    }
    state_.recorded(spec, offset, bytes.size());
    return {};
  }

  // Checks the entries against `blocks`, writes index, trailer and content
  // hash; hands back the sink (neither flushed nor synced) and the hash.
  std::expected<std::pair<Sink, crypto::Blake3Digest>, BackendError> finish(uint32_t blocks) && {
    auto tail = state_.tail(blocks);
    if (!tail) return std::unexpected(tail.error());
    if (auto r = sink_.write_all(*tail); !r) return std::unexpected(wr_err(r.error()));
    auto digest = state_.digest();
    if (auto r = sink_.write_all(digest); !r) return std::unexpected(wr_err(r.error()));
    return std::pair<Sink, crypto::Blake3Digest>(std::move(sink_), digest);
  }

  uint64_t bytes_written() const { return state_.count(); }

 private:
  explicit ArtifactWriter(Sink sink) : sink_(std::move(sink)) {}
  Sink sink_;
  WriterState state_;
};

// An in-memory sink.
struct VectorSink {
  std::vector<uint8_t> bytes;
  std::expected<void, std::error_code> write_all(std::span<const uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

}  // namespace quorvane::backend::artifact
