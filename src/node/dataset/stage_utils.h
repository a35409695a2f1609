// Small helpers of training calls shared by the stage loops and sampling:
// a client datum as the stage's input and loss inputs, opening sealed
// datums, seeded synthetic tensors, a data assignment's seed, an MSE loss,
// diverged results answered as errors, error replies, and the typed errors
// a client sees when its data does not fit the stage.
//
//   auto datum = open_datum(node_key, sealed);      // "open datum: ..." on failure
//   auto in = input_tensor(*datum);                  // [batch, seq] of f32 ids
//   if (auto r = stage_loss_inputs(stage, loss_fn, *datum); !r) reply(r.error());
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "backend/core/stage.h"
#include "crypto/keypair.h"
#include "node/dataplane/stage_role.h"
#include "node/transport/transport.h"
#include "protocol/data_assignment.h"
#include "protocol/primitive_messages.h"
#include "protocol/primitive_reply.h"

namespace quorvane::node {

enum class IdsOf : uint8_t { kPrompt, kTraining };

// "3 prompt token id(s) out of range for vocab 32000"
struct IdsOutOfVocab {
  IdsOf what = IdsOf::kPrompt;
  size_t count = 0;
  uint32_t vocab = 0;
  std::string message() const;
  bool operator==(const IdsOutOfVocab&) const = default;
};
struct PromptPastMax {
  size_t len = 0;
  uint32_t max_seq_len = 0;
  std::string message() const;
  bool operator==(const PromptPastMax&) const = default;
};
struct SamplePastSizedStep {
  size_t len = 0;
  uint32_t max_tokens = 0;
  uint32_t max_seq_len = 0;
  std::string message() const;
  bool operator==(const SamplePastSizedStep&) const = default;
};
struct BadTrainingShape {
  enum class Kind : uint8_t { kIdsLen, kSeqLenPastMax, kPastSizedStep };
  Kind kind = Kind::kIdsLen;
  uint32_t batch = 0, seq_len = 0, max_batch = 0, max_seq_len = 0;
  size_t got = 0;
  std::string message() const;
  bool operator==(const BadTrainingShape&) const = default;
};

// Hands the datum's loss inputs to the stage (copies; the datum stays).
std::expected<void, std::string> stage_loss_inputs(backend::Stage& stage,
                                                   const protocol::LossFnWire& loss,
                                                   const protocol::WireDatum& datum);
// Opens a datum sealed to this node and decodes it (trailing bytes refused).
std::expected<protocol::WireDatum, std::string> open_datum(const crypto::Keypair& data_key,
                                                           const protocol::SealedDatum& sealed);
// [batch, seq] with the input ids as f32.
backend::Tensor input_tensor(const protocol::WireDatum& datum);
// [rows, cols] uniform values in [-1, 1) from ChaCha12 keyed by
// a * 0x9E3779B97F4A7C15 + b + c; the same on every node.
backend::Tensor synth_tensor(uint64_t a, uint64_t b, uint64_t c, uint32_t rows, uint32_t cols);
// "synthetic://seed=N" gives N; any other corpus URI its FNV-1a hash; 0 for
// the other variants.
uint64_t data_seed_from(const protocol::DataAssignment& data);
// The mean squared error and its gradient (2/n) * (pred - target).
std::pair<float, backend::Tensor> mse_loss(const backend::Tensor& pred,
                                           const backend::Tensor& target);
// A forward-backward result with a non-finite loss or gradient norm as an
// error naming the operation and step (warned); any other result unchanged.
protocol::PrimitiveResultWire diverged_as_error(const protocol::JobId& job, std::string_view op,
                                                uint64_t step, protocol::PrimitiveResultWire r);
// The error reply from the stage that owns the call's answer (Solo or
// Last); First and Middle stages drop it. Send failures are dropped.
void send_error(Transport& t, const protocol::JobId& job, uint64_t call_id, StageKind role,
                const std::string& message);
void send_error_every_stage(Transport& t, const protocol::JobId& job, uint64_t call_id,
                            const std::string& message);
std::vector<uint8_t> floats_to_le_bytes(std::span<const float> values);
// Trailing 1 to 3 bytes are ignored.
std::vector<float> le_bytes_to_floats(std::span<const uint8_t> bytes);
// An error and its causes (outermost first) as one line joined by ": ",
// leaving out a cause its wrapper already quotes at its end.
std::string chain_text(std::span<const std::string> chain);

}  // namespace quorvane::node
