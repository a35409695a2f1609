#include "node/dataset/sampling.h"

#include <algorithm>
#include <cmath>

#include "backend/core/sampler.h"
#include "crypto/client_primitive.h"
#include "node/dataplane/dataplane_log.h"
#include "node/dataset/chacha12.h"

namespace quorvane::node {

namespace msg = protocol::msg;

std::string message(const SampleCallError& e) {
  return std::visit([](const auto& v) { return v.message(); }, e);
}

protocol::SamplingParams sampling_params(const protocol::SampleParamsWire& p) {
  protocol::SamplingParams out;
  out.stop_tokens = p.stop_tokens;
  out.seed = p.seed;
  out.max_tokens = p.max_tokens;
  out.temperature = p.temperature;
  out.top_p = p.top_p;
  out.top_k = p.top_k;
  out.repetition_penalty = 1.0f;
  return out;
}

backend::Tensor prompt_tensor(std::span<const uint32_t> ids) {
  backend::Tensor t;
  t.shape = {1, static_cast<uint32_t>(ids.size())};
  for (uint32_t id : ids) t.data.push_back(static_cast<float>(id));
  return t;
}

std::optional<std::string> finish_reason(const protocol::SamplingParams& p, uint32_t token,
                                         size_t generated, uint64_t position,
                                         std::optional<uint32_t> max_seq_len) {
  if (std::find(p.stop_tokens.begin(), p.stop_tokens.end(), token) != p.stop_tokens.end()) {
    return "stop";
  }
  if (generated >= p.max_tokens) return "length";
  if (max_seq_len && position >= *max_seq_len) return "length";
  return std::nullopt;
}

protocol::SignedSample signed_sample(const SampleSigning& signing, const FinishedCompletion& c) {
  protocol::SignedSample s;
  s.prompt_index = c.prompt_index;
  s.tokens = c.tokens;
  s.logprobs = c.logprobs;
  s.finish_reason = c.finish_reason;
  s.prompt_hash = crypto::prompt_hash(c.prompt);
  s.rng_state = c.rng_state;
  s.active_weight_hash = signing.active_weight_hash;
  const auto pre = protocol::signing_preimage(s);
  const auto sig = crypto::sign_ed25519(signing.identity, pre);
  s.se_signature.assign(sig.begin(), sig.end());
  return s;
}

std::expected<crypto::SealedBox, std::string> seal_sample_result(
    const crypto::Keypair& data_key, std::span<const uint8_t, 32> client,
    const std::vector<protocol::SignedSample>& samples) {
  const std::string json = protocol::sample_result_to_json(samples);
  auto sealed = crypto::seal(data_key, client,
                             std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  if (!sealed) return std::unexpected("seal bytes: " + sealed.error().message());
  return std::move(*sealed);
}

namespace {

// The logits row of a stage answer: its last row.
std::expected<std::vector<float>, SampleCallError> logits_row(const backend::Tensor& t) {
  if (t.data.empty() || t.shape.empty() || t.shape.back() == 0) {
    return std::unexpected(StageFailure{"stage produced empty logits"});
  }
  const size_t width = t.shape.back();
  const size_t rows = t.data.size() / width;
  if (rows == 0) return std::unexpected(StageFailure{"stage produced empty logits"});
  return std::vector<float>(t.data.begin() + static_cast<ptrdiff_t>((rows - 1) * width),
                            t.data.begin() + static_cast<ptrdiff_t>(rows * width));
}

}  // namespace

std::expected<crypto::SealedBox, SampleCallError> sample_solo(const crypto::Keypair& data_key,
                                                              backend::Stage& stage,
                                                              const SampleLimits& limits,
                                                              const SampleSigning& signing,
                                                              const SampleCall& call) {
  // Collection: every prompt of this node passes its checks first.
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> prompts;
  std::optional<std::array<uint8_t, 32>> client;
  const auto vocab = stage.vocab_size();
  uint32_t index = 0;
  for (const auto& sealed : call.prompts) {
    if (sealed.dst_node != call.me) continue;
    const uint32_t p = index++;
    if (!client) client = sealed.src_pubkey;
    auto datum = open_datum(data_key, sealed);
    if (!datum) {
      return std::unexpected(
          StageFailure{"open prompt datum #" + std::to_string(p) + ": " + datum.error()});
    }
    std::vector<uint32_t> ids = std::move(datum->tokens);
    if (ids.empty())
      return std::unexpected(StageFailure{"empty prompt at index " + std::to_string(p)});
    if (limits.max_seq_len && ids.size() > *limits.max_seq_len) {
      return std::unexpected(PromptPastMax{ids.size(), *limits.max_seq_len});
    }
    const uint32_t want = std::max<uint32_t>(call.params.max_tokens, 1);
    if (limits.sized_window && ids.size() + want > *limits.sized_window) {
      return std::unexpected(
          SamplePastSizedStep{ids.size(), call.params.max_tokens, *limits.sized_window});
    }
    if (vocab) {
      const auto out = static_cast<size_t>(
          std::count_if(ids.begin(), ids.end(), [&](uint32_t id) { return id >= *vocab; }));
      if (out) return std::unexpected(IdsOutOfVocab{IdsOf::kPrompt, out, *vocab});
    }
    prompts.emplace_back(p, std::move(ids));
  }
  if (prompts.empty()) {
    return std::unexpected(StageFailure{"sample: no prompt addressed to this node"});
  }

  const protocol::SamplingParams params = sampling_params(call.params);
  const uint32_t per_prompt = std::max<uint32_t>(call.params.num_samples, 1);
  std::vector<protocol::SignedSample> samples;
  for (const auto& [p, ids] : prompts) {
    for (uint32_t k = 0; k < per_prompt; ++k) {
      FinishedCompletion c;
      c.prompt_index = p;
      c.prompt = ids;
      c.rng_state = completion_rng_state(call.params.seed, p, k);
      ChaCha12 gen = ChaCha12::seed_from_u64(c.rng_state);
      stage.reset_inference();
      auto out = stage.infer_prefill(prompt_tensor(ids));
      if (!out) return std::unexpected(StageFailure{"prefill: " + out.error().message()});
      auto row = logits_row(*out);
      if (!row) return std::unexpected(row.error());
      uint64_t position = ids.size();
      for (;;) {
        if (!std::all_of(row->begin(), row->end(), [](float v) { return std::isfinite(v); })) {
          return std::unexpected(StageFailure{"stage produced non-finite logits"});
        }
        std::optional<float> draw;
        if (params.temperature != 0) draw = gen.next_draw();
        auto s = backend::infer::sample_with_draw(*row, params, c.tokens, draw);
        if (!s)
          return std::unexpected(StageFailure{std::string(backend::infer::message(s.error()))});
        c.tokens.push_back(s->token);
        c.logprobs.push_back(s->logprob);
        if (auto why =
                finish_reason(params, s->token, c.tokens.size(), position, limits.max_seq_len)) {
          c.finish_reason = *why;
          break;
        }
        backend::Tensor fed;
        fed.shape = {1, 1};
        fed.data = {static_cast<float>(s->token)};
        auto next = stage.infer_decode(fed);
        if (!next) return std::unexpected(StageFailure{"decode: " + next.error().message()});
        ++position;
        row = logits_row(*next);
        if (!row) return std::unexpected(row.error());
      }
      samples.push_back(signed_sample(signing, c));
    }
  }
  auto sealed = seal_sample_result(data_key, *client, samples);
  if (!sealed) return std::unexpected(StageFailure{sealed.error()});
  return std::move(*sealed);
}

std::expected<uint64_t, std::string> SampleHops::next_id() {
  if (call_id >= kCallLimit) {
    return std::unexpected("sample call " + std::to_string(call_id) +
                           " has no hop ids (the limit is " + std::to_string(kCallLimit) + ")");
  }
  const uint64_t id = 0x1000000000000000ull | (call_id << 16) | (next_hop & 0xFFFF);
  ++next_hop;
  return id;
}

void EndedSamples::note_ended(uint64_t call_id) {
  if (std::find(ended.begin(), ended.end(), call_id) != ended.end()) return;
  ended.push_back(call_id);
  while (ended.size() > 64) ended.pop_front();
}

bool EndedSamples::drops(const protocol::TrainMsg& m, const protocol::JobId& job) {
  const protocol::TensorEnvelope* env = nullptr;
  bool gradient = false;
  if (auto* mb = std::get_if<msg::Microbatch>(&m)) env = &mb->payload;
  if (auto* g = std::get_if<msg::Gradient>(&m)) {
    env = &g->payload;
    gradient = true;
  }
  if (!env || (env->microbatch_id >> 60) != 1) return false;
  const uint64_t call = (env->microbatch_id - (uint64_t{1} << 60)) >> 16;
  const uint64_t hop = env->microbatch_id & 0xFFFF;
  if (env->job_id != job || std::find(ended.begin(), ended.end(), call) == ended.end()) {
    return false;
  }
  ++dropped;
  dataplane_log().info(
      "driven stage dropped a frame of a sample call that ended here job={} call_id={} hop={} "
      "gradient={} dropped={}",
      job.to_string(), call, hop, gradient, dropped);
  return true;
}

}  // namespace quorvane::node
