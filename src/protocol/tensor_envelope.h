// Tensors exchanged directly between the stages and replicas of a training
// job: the session handshake two neighbouring stages agree on, the sealed
// activation or gradient envelope, replica synchronisation and tied weights.
// Sealing and opening belong to the training data plane; these records
// only frame the sealed bytes, and their Debug forms show payload lengths,
// never payload bytes.
//
//   TensorEnvelope env{...};
//   size_t n = wire::encoded_len(env);   // 62 + 4 per shape entry + payload
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/compression_config.h"
#include "protocol/ids.h"
#include "protocol/vocab.h"
#include "wire/codec.h"

namespace quorvane::protocol {

// Forward-secret session setup between two neighbouring pipeline stages;
// always 64 bytes.
struct SessionHandshake {
  JobId job_id;
  uint64_t epoch = 0;
  uint32_t from_stage = 0;
  uint32_t to_stage = 0;
  std::array<uint8_t, 32> ephemeral_pub{};

  static constexpr std::string_view kName = "SessionHandshake";
  static constexpr auto kFields =
      wire::fields(wire::field("job_id", &SessionHandshake::job_id),
                   wire::field("epoch", &SessionHandshake::epoch),
                   wire::field("from_stage", &SessionHandshake::from_stage),
                   wire::field("to_stage", &SessionHandshake::to_stage),
                   wire::field("ephemeral_pub", &SessionHandshake::ephemeral_pub));
  bool operator==(const SessionHandshake&) const = default;
};

// Activations going forward (microbatch) or gradients going back (gradient)
// between stages; the envelope's tag tells which.
struct TensorEnvelope {
  JobId job_id;
  uint64_t epoch = 0;
  uint64_t microbatch_id = 0;
  uint32_t src_stage = 0;
  uint32_t dst_stage = 0;
  std::vector<uint32_t> shape;
  TensorDtype dtype = TensorDtype::kBf16;
  CompressionCodec codec = CompressionCodec::kNone;
  uint32_t token_id_count = 0;
  uint64_t seq = 0;
  std::vector<uint8_t> ciphertext;

  using T = TensorEnvelope;
  static constexpr std::string_view kName = "TensorEnvelope";
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
      wire::field("microbatch_id", &T::microbatch_id), wire::field("src_stage", &T::src_stage),
      wire::field("dst_stage", &T::dst_stage), wire::field("shape", &T::shape),
      wire::field("dtype", &T::dtype), wire::field("codec", &T::codec),
      wire::field("token_id_count", &T::token_id_count), wire::field("seq", &T::seq),
      wire::field("ciphertext", &T::ciphertext, wire::kDebugLenLabel));
  bool operator==(const TensorEnvelope&) const = default;
};

// A sealed piece of training state between replicas of one stage.
// `self_weight` is never NaN (refused on write, measure and read).
struct ReplicaSyncEnvelope {
  JobId job_id;
  uint64_t epoch = 0;
  uint32_t stage = 0;
  uint32_t src_replica = 0;
  uint32_t dst_replica = 0;
  uint64_t sender_step = 0;
  uint32_t layer_index_in_stage = 0;
  std::vector<uint32_t> indices;
  float self_weight = 0;
  std::array<uint8_t, 24> nonce{};
  std::vector<uint8_t> ciphertext;

  using T = ReplicaSyncEnvelope;
  static constexpr std::string_view kName = "ReplicaSyncEnvelope";
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
      wire::field("stage", &T::stage), wire::field("src_replica", &T::src_replica),
      wire::field("dst_replica", &T::dst_replica), wire::field("sender_step", &T::sender_step),
      wire::field("layer_index_in_stage", &T::layer_index_in_stage),
      wire::field("indices", &T::indices), wire::field("self_weight", &T::self_weight),
      wire::field("nonce", &T::nonce), wire::field("ciphertext", &T::ciphertext));
  // Header fields, then "indices_len" and "ciphertext_len".
  static void wire_debug(wire::DebugWriter& d, const ReplicaSyncEnvelope& v);
  bool operator==(const ReplicaSyncEnvelope&) const = default;
};

// A sealed tied weight from one stage to another; 64 bytes plus the payload.
struct TieWeightEnvelope {
  JobId job_id;
  uint64_t epoch = 0;
  uint32_t from_stage = 0;
  uint64_t sender_step = 0;
  std::array<uint8_t, 24> nonce{};
  std::vector<uint8_t> ciphertext;

  using T = TieWeightEnvelope;
  static constexpr std::string_view kName = "TieWeightEnvelope";
  static constexpr auto kFields = wire::fields(
      wire::field("job_id", &T::job_id), wire::field("epoch", &T::epoch),
      wire::field("from_stage", &T::from_stage), wire::field("sender_step", &T::sender_step),
      wire::field("nonce", &T::nonce),
      wire::field("ciphertext", &T::ciphertext, wire::kDebugLenLabel));
  bool operator==(const TieWeightEnvelope&) const = default;
};

}  // namespace quorvane::protocol
