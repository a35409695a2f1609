// Adapter export: a training stage seals an adapter to a client chunk by
// chunk; the client collects the sealed chunks and opens them into the
// adapter bytes. Each chunk's plaintext is a 40-byte header ("qv-adpt1",
// index, count, total bytes, a 16-byte export id shared by all chunks of
// one export) and the chunk's bytes, so a chunk opens only as the chunk it
// claims to be of the export it claims to belong to.
//
//   export_adapter(stage_keys, client_pub, adapter, [&](auto h, auto s) { send(h, s); });
//
//   AdapterChunks chunks;                  // the client, behind a mutex
//   if (chunks.take(header, sealed)) auto bytes = std::move(chunks).open(client_keys, stage_pub);
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "crypto/keypair.h"
#include "protocol/adapter_chunks.h"
#include "protocol/primitive_messages.h"

namespace quorvane::crypto {

inline constexpr std::string_view kAdapterExportMagic = "qv-adpt1";
inline constexpr size_t kAdapterExportHeaderLen = 40;
// Header bytes plus the seal's tag: a sealed chunk's ciphertext is the
// chunk's length plus this.
inline constexpr uint64_t kAdapterExportOverhead = kAdapterExportHeaderLen + 16;

using ExportId = std::array<uint8_t, 16>;

// The plaintext of one export chunk.
std::vector<uint8_t> adapter_export_plaintext(const protocol::AdapterChunk& h, const ExportId& id,
                                              std::span<const uint8_t> bytes);

// Seals `adapter` to `recipient_public` in index order, handing each header
// and sealed chunk to `send`. TooLarge above 1 GiB; Seal { index } when a
// chunk cannot be sealed (a degenerate recipient key). One export id is
// drawn from the operating system per export.
std::expected<void, protocol::ChunkError> export_adapter(
    const Keypair& sealer, std::span<const uint8_t, 32> recipient_public,
    std::span<const uint8_t> adapter,
    const std::function<void(const protocol::AdapterChunk&, protocol::SealedTensor)>& send);

// The collector of one export. Not synchronised: the task routing replies
// and the task awaiting the export share it behind one mutex.
class AdapterChunks {
 public:
  explicit AdapterChunks(uint64_t bound = protocol::kMaxAdapterBytes) : order_(bound) {}

  // Takes one chunk. True when the transfer is finished: the last chunk came
  // or an error is recorded (reported by open). Chunks after either are
  // ignored. Only the first error is kept.
  bool take(const protocol::AdapterChunk& h, protocol::SealedTensor sealed);

  // The adapter bytes, opened with the receiver's key and the sealer's
  // public key: the recorded error, else Incomplete, else Unbound { i } for
  // the first chunk that does not open as chunk i of this export. Nothing
  // partial is returned.
  std::expected<std::vector<uint8_t>, protocol::ChunkError> open(
      const Keypair& receiver, std::span<const uint8_t, 32> sealer) &&;

  // open with the first candidate whose key opens chunk 0 (else the first
  // candidate, which reports the failure); Unbound { 0 } with no candidates.
  std::expected<std::vector<uint8_t>, protocol::ChunkError> open_from(
      const Keypair& receiver, std::span<const X25519Public> candidates) &&;

  const std::optional<protocol::ChunkError>& error() const { return error_; }
  size_t received() const { return received_.size(); }

 private:
  protocol::ChunkOrder order_;
  std::vector<protocol::SealedTensor> received_;
  std::optional<protocol::ChunkError> error_;
};

}  // namespace quorvane::crypto
