#include "node/dataset/stage_utils.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "base/le_bytes.h"
#include "crypto/box.h"
#include "node/dataplane/dataplane_log.h"
#include "node/dataset/chacha12.h"

namespace quorvane::node {

namespace msg = protocol::msg;

std::string IdsOutOfVocab::message() const {
  return std::to_string(count) + " " + (what == IdsOf::kPrompt ? "prompt" : "training") +
         " token id(s) out of range for vocab " + std::to_string(vocab);
}
std::string PromptPastMax::message() const {
  return "prompt of " + std::to_string(len) + " token(s) is past the model's max_seq_len " +
         std::to_string(max_seq_len);
}
std::string SamplePastSizedStep::message() const {
  return "prompt of " + std::to_string(len) + " token(s) plus max_tokens " +
         std::to_string(max_tokens) + " is past the " + std::to_string(max_seq_len) +
         "-token window this lane was sized at";
}
std::string BadTrainingShape::message() const {
  switch (kind) {
    case Kind::kIdsLen:
      return "training datum of shape [" + std::to_string(batch) + ", " + std::to_string(seq_len) +
             "] holds " + std::to_string(got) + " input id(s)";
    case Kind::kSeqLenPastMax:
      return "training seq_len " + std::to_string(seq_len) + " is past the model's max_seq_len " +
             std::to_string(max_seq_len);
    case Kind::kPastSizedStep:
      return "training datum of shape [" + std::to_string(batch) + ", " + std::to_string(seq_len) +
             "] is past the step this lane was sized at [" + std::to_string(max_batch) + ", " +
             std::to_string(max_seq_len) + "]";
  }
  return "bad training shape";
}

std::expected<void, std::string> stage_loss_inputs(backend::Stage& stage,
                                                   const protocol::LossFnWire& loss,
                                                   const protocol::WireDatum& datum) {
  backend::LossInputs in;
  in.targets = datum.targets;
  in.weights = datum.weights;
  if (const auto* is = std::get_if<protocol::LossImportanceSampling>(&loss)) {
    in.old_logprobs = datum.old_logprobs;
    in.advantages = datum.advantages;
    if (auto r =
            stage.set_loss_inputs(backend::LossKind::importance_sampling(is->clip), std::move(in));
        !r) {
      return std::unexpected("set_loss_inputs(importance_sampling): " + r.error().message());
    }
    return {};
  }
  if (auto r = stage.set_loss_inputs(backend::LossKind::cross_entropy(), std::move(in)); !r) {
    return std::unexpected("set_loss_inputs(cross_entropy): " + r.error().message());
  }
  return {};
}

std::expected<protocol::WireDatum, std::string> open_datum(const crypto::Keypair& data_key,
                                                           const protocol::SealedDatum& sealed) {
  auto plain = crypto::open(data_key, sealed.src_pubkey, sealed.nonce, sealed.ciphertext);
  if (!plain) return std::unexpected("open datum: " + plain.error().message());
  auto datum = protocol::decode_wire_datum(*plain);
  if (!datum) return std::unexpected("decode WireDatum: " + datum.error().message());
  return std::move(*datum);
}

backend::Tensor input_tensor(const protocol::WireDatum& datum) {
  backend::Tensor t;
  t.shape = {datum.batch, datum.seq};
  t.data.reserve(datum.tokens.size());
  for (uint32_t id : datum.tokens) t.data.push_back(static_cast<float>(id));
  return t;
}

backend::Tensor synth_tensor(uint64_t a, uint64_t b, uint64_t c, uint32_t rows, uint32_t cols) {
  const uint64_t seed = a * 0x9E3779B97F4A7C15ull + b + c;
  ChaCha12 g = ChaCha12::seed_from_u64(seed);
  backend::Tensor t;
  t.shape = {rows, cols};
  t.data.resize(size_t{rows} * cols);
  for (auto& v : t.data) v = (static_cast<float>(g.next_u32() >> 8) * 0x1p-24f) * 2.0f - 1.0f;
  return t;
}

uint64_t data_seed_from(const protocol::DataAssignment& data) {
  const auto* c = std::get_if<protocol::DataCorpus>(&data);
  if (!c) return 0;
  constexpr std::string_view kPrefix = "synthetic://seed=";
  const std::string& uri = c->shard_uri;
  if (uri.starts_with(kPrefix)) {
    std::string_view rest = std::string_view(uri).substr(kPrefix.size());
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    const bool digits = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char ch) {
      return ch >= '0' && ch <= '9';
    });
    uint64_t n = 0;
    if (digits) {
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      if (ec == std::errc{} && p == rest.data() + rest.size()) return n;
    }
  }
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char ch : uri) {
    h ^= ch;
    h *= 0x100000001B3ull;
  }
  return h;
}

std::pair<float, backend::Tensor> mse_loss(const backend::Tensor& pred,
                                           const backend::Tensor& target) {
  backend::Tensor grad;
  grad.shape = pred.shape;
  const size_t n = pred.data.size();
  grad.data.resize(n);
  double acc = 0;
  const float scale = n ? 2.0f / static_cast<float>(n) : 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = pred.data[i] - target.data[i];
    grad.data[i] = scale * d;
    acc += static_cast<double>(d) * static_cast<double>(d);
  }
  const float loss = n ? static_cast<float>(acc / static_cast<double>(n)) : std::nanf("");
  return {loss, std::move(grad)};
}

protocol::PrimitiveResultWire diverged_as_error(const protocol::JobId& job, std::string_view op,
                                                uint64_t step, protocol::PrimitiveResultWire r) {
  const auto* fb = std::get_if<protocol::ResultForwardBackward>(&r);
  if (!fb) return r;
  std::string_view reason;
  if (!std::isfinite(fb->loss)) {
    reason = "the loss is non-finite";
  } else if (fb->grad_norm && !std::isfinite(*fb->grad_norm)) {
    reason = "the gradient norm is non-finite (the loss is finite)";
  } else {
    return r;
  }
  dataplane_log().warn(
      "driven step diverged: answered with an error job={} op={} step={} diverged={}",
      job.to_string(), op, step, reason);
  return protocol::ResultError{std::string(op) + " for step " + std::to_string(step) + ": " +
                               std::string(reason)};
}

void send_error_every_stage(Transport& t, const protocol::JobId& job, uint64_t call_id,
                            const std::string& message) {
  protocol::PrimitiveReply reply;
  reply.job_id = job;
  reply.call_id = call_id;
  reply.result = protocol::ResultError{message};
  (void)t.send(msg::PrimitiveResult{std::move(reply)});
}

void send_error(Transport& t, const protocol::JobId& job, uint64_t call_id, StageKind role,
                const std::string& message) {
  if (role == StageKind::kFirst || role == StageKind::kMiddle) return;
  send_error_every_stage(t, job, call_id, message);
}

std::vector<uint8_t> floats_to_le_bytes(std::span<const float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) {
    store_le(out.data() + 4 * i, std::bit_cast<uint32_t>(values[i]));
  }
  return out;
}

std::vector<float> le_bytes_to_floats(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = std::bit_cast<float>(load_le<uint32_t>(bytes.data() + 4 * i));
  }
  return out;
}

std::string chain_text(std::span<const std::string> chain) {
  std::string out;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i == 0) {
      out = chain[0];
      continue;
    }
    if (chain[i - 1].ends_with(chain[i])) continue;
    out += ": " + chain[i];
  }
  return out;
}

}  // namespace quorvane::node
