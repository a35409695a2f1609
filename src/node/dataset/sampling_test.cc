#include "node/dataset/sampling.h"

#include <gtest/gtest.h>

#include <cmath>

#include "backend/core/sampler.h"
#include "crypto/ed25519.h"
#include "node/dataset/chacha12.h"
#include "wire/wire.h"

namespace quorvane::node {
namespace {

// A model over 8 tokens whose logits favour (last token + 1) mod 8, with a
// softer spread so stochastic draws vary.
class CountingStage final : public backend::Stage {
 public:
  std::optional<uint32_t> vocab_size() const override { return vocab; }
  backend::Result<void> restore_shard(std::span<const uint8_t>) override { return {}; }
  void reset_inference() override { ++resets; }
  backend::Result<backend::Tensor> infer_prefill(const backend::Tensor& in) override {
    return row(static_cast<uint32_t>(in.data.back()));
  }
  backend::Result<backend::Tensor> infer_decode(const backend::Tensor& in) override {
    ++decodes;
    return row(static_cast<uint32_t>(in.data.back()));
  }
  backend::Tensor row(uint32_t last) const {
    backend::Tensor t;
    t.shape = {1, 8};
    for (uint32_t j = 0; j < 8; ++j) {
      t.data.push_back(j == (last + 1) % 8 ? 2.0f : 0.5f * static_cast<float>(j % 3));
    }
    if (nan_at_decode && decodes > 0) t.data[3] = std::nanf("");
    return t;
  }
  std::optional<uint32_t> vocab = 8;
  int resets = 0;
  int decodes = 0;
  bool nan_at_decode = false;
};

struct Fixture {
  crypto::Keypair node_key = crypto::Keypair::generate();
  crypto::Keypair client = crypto::Keypair::generate();
  protocol::NodeId me = protocol::NodeId::from_bytes({1});
  protocol::NodeId other = protocol::NodeId::from_bytes({2});
  SampleSigning signing{{7}, "sha256:weights"};

  protocol::SealedDatum prompt(std::vector<uint32_t> ids, protocol::NodeId to) {
    protocol::WireDatum d;
    d.tokens = std::move(ids);
    d.batch = 1;
    d.seq = static_cast<uint32_t>(d.tokens.size());
    auto box = crypto::seal(client, node_key.public_key, *wire::encode(d));
    protocol::SealedDatum s;
    s.dst_node = to;
    s.src_pubkey = client.public_key;
    s.nonce = box->nonce;
    s.ciphertext = box->box;
    return s;
  }
  std::vector<protocol::SignedSample> open(const crypto::SealedBox& b) {
    auto plain = crypto::open(client, node_key.public_key, b.nonce, b.box);
    EXPECT_TRUE(plain);
    auto samples = protocol::sample_result_from_json(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    EXPECT_TRUE(samples) << samples.error();
    return *samples;
  }
};

protocol::SampleParamsWire params(uint32_t n, uint32_t max_tokens, float temperature,
                                  std::vector<uint32_t> stop = {}) {
  protocol::SampleParamsWire p;
  p.num_samples = n;
  p.max_tokens = max_tokens;
  p.temperature = temperature;
  p.top_p = 1;
  p.top_k = 0;
  p.stop_tokens = std::move(stop);
  p.seed = 99;
  return p;
}

TEST(Sampling, GreedyCompletionsAreSignedAndSealedToTheClient) {
  Fixture f;
  CountingStage stage;
  SampleCall call{params(0, 3, 0.0f), {f.prompt({5}, f.other), f.prompt({1, 2}, f.me)}, f.me};
  auto sealed = sample_solo(f.node_key, stage, {}, f.signing, call);
  ASSERT_TRUE(sealed) << message(sealed.error());
  auto samples = f.open(*sealed);
  ASSERT_EQ(samples.size(), 1u);  // num_samples 0: one completion
  const auto& s = samples[0];
  EXPECT_EQ(s.prompt_index, 0u);  // the first prompt addressed to this node
  EXPECT_EQ(s.tokens, (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_EQ(s.finish_reason, "length");
  EXPECT_EQ(s.rng_state, completion_rng_state(99, 0, 0));
  EXPECT_EQ(s.active_weight_hash, "sha256:weights");
  ASSERT_EQ(s.se_signature.size(), 64u);
  EXPECT_TRUE(crypto::verify_ed25519(crypto::ed25519_public(f.signing.identity),
                                     protocol::signing_preimage(s), s.se_signature));
  // The last token drawn is never fed back.
  EXPECT_EQ(stage.decodes, 2);
}

TEST(Sampling, CompletionCountsSeedsAndTemperatureZero) {
  Fixture f;
  CountingStage stage;
  SampleCall hot{params(3, 6, 1.0f), {f.prompt({1}, f.me)}, f.me};
  auto samples = f.open(*sample_solo(f.node_key, stage, {}, f.signing, hot));
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_NE(samples[0].rng_state, samples[1].rng_state);
  EXPECT_NE(samples[1].rng_state, samples[2].rng_state);
  EXPECT_EQ(stage.resets, 3);
  SampleCall cold{params(2, 6, 0.0f), {f.prompt({1}, f.me)}, f.me};
  auto greedy = f.open(*sample_solo(f.node_key, stage, {}, f.signing, cold));
  ASSERT_EQ(greedy.size(), 2u);
  EXPECT_EQ(greedy[0].tokens, greedy[1].tokens);
}

// The generator a completion uses depends only on (seed, prompt, completion):
// the last stage of a two-stage pipeline, seeding from completion_rng_state
// and drawing on the same logits, reproduces the solo stage's tokens.
TEST(Sampling, SoloAndSplitPipelinesShareTheGeneratorState) {
  Fixture f;
  CountingStage stage;
  const auto p = params(2, 8, 1.0f);
  SampleCall call{p, {f.prompt({4}, f.me), f.prompt({6, 0}, f.me)}, f.me};
  auto samples = f.open(*sample_solo(f.node_key, stage, {}, f.signing, call));
  ASSERT_EQ(samples.size(), 4u);
  const std::vector<std::vector<uint32_t>> prompts = {{4}, {6, 0}};
  const auto sp = sampling_params(p);
  for (const auto& s : samples) {
    // What the last stage of a first/last pair computes for this completion.
    const uint32_t k = static_cast<uint32_t>(&s - &samples[0]) % 2;
    const uint64_t state = completion_rng_state(p.seed, s.prompt_index, k);
    EXPECT_EQ(s.rng_state, state);
    ChaCha12 gen = ChaCha12::seed_from_u64(state);
    std::vector<uint32_t> tokens;
    uint32_t last = prompts[s.prompt_index].back();
    while (tokens.size() < s.tokens.size()) {
      const auto row = stage.row(last);
      auto drawn = backend::infer::sample_with_draw(row.data, sp, tokens, gen.next_draw());
      ASSERT_TRUE(drawn);
      tokens.push_back(drawn->token);
      last = drawn->token;
    }
    EXPECT_EQ(tokens, s.tokens);
  }
}

TEST(Sampling, FinishRulesAndPromptChecks) {
  Fixture f;
  CountingStage stage;
  // A stop token drawn first ends the completion with it.
  auto stop = f.open(*sample_solo(f.node_key, stage, {}, f.signing,
                                  {params(1, 5, 0.0f, {2}), {f.prompt({1}, f.me)}, f.me}));
  EXPECT_EQ(stop[0].tokens, std::vector<uint32_t>{2});
  EXPECT_EQ(stop[0].finish_reason, "stop");
  auto one = f.open(*sample_solo(f.node_key, stage, {}, f.signing,
                                 {params(1, 1, 0.0f), {f.prompt({1}, f.me)}, f.me}));
  EXPECT_EQ(one[0].tokens.size(), 1u);
  EXPECT_EQ(one[0].finish_reason, "length");
  // max_tokens 0 still yields one token.
  auto zero = f.open(*sample_solo(f.node_key, stage, {}, f.signing,
                                  {params(1, 0, 0.0f), {f.prompt({1}, f.me)}, f.me}));
  EXPECT_EQ(zero[0].tokens.size(), 1u);
  // A prompt of exactly max_seq_len is accepted and ends at once; one more is refused.
  SampleLimits limits{3, std::nullopt};
  auto exact = sample_solo(f.node_key, stage, limits, f.signing,
                           {params(1, 5, 0.0f), {f.prompt({1, 2, 3}, f.me)}, f.me});
  ASSERT_TRUE(exact);
  EXPECT_EQ(f.open(*exact)[0].tokens.size(), 1u);
  auto past = sample_solo(f.node_key, stage, limits, f.signing,
                          {params(1, 5, 0.0f), {f.prompt({1, 2, 3, 4}, f.me)}, f.me});
  ASSERT_FALSE(past);
  EXPECT_EQ(std::get<PromptPastMax>(past.error()), (PromptPastMax{4, 3}));
  auto sized = sample_solo(f.node_key, stage, {std::nullopt, 4}, f.signing,
                           {params(1, 2, 0.0f), {f.prompt({1, 2, 3}, f.me)}, f.me});
  ASSERT_FALSE(sized);
  EXPECT_TRUE(std::holds_alternative<SamplePastSizedStep>(sized.error()));
  auto oov = sample_solo(f.node_key, stage, {}, f.signing,
                         {params(1, 2, 0.0f), {f.prompt({1, 9, 10}, f.me)}, f.me});
  ASSERT_FALSE(oov);
  EXPECT_EQ(message(oov.error()), "2 prompt token id(s) out of range for vocab 8");
  stage.vocab.reset();  // no vocabulary: no check
  EXPECT_TRUE(sample_solo(f.node_key, stage, {}, f.signing,
                          {params(1, 1, 0.0f), {f.prompt({1, 9}, f.me)}, f.me}));
  auto nobody =
      sample_solo(f.node_key, stage, {}, f.signing,
                  {params(1, 1, 0.0f), {f.prompt({1}, f.other), f.prompt({2}, f.other)}, f.me});
  EXPECT_EQ(message(nobody.error()), "sample: no prompt addressed to this node");
  auto empty = sample_solo(f.node_key, stage, {}, f.signing,
                           {params(1, 1, 0.0f), {f.prompt({}, f.me)}, f.me});
  EXPECT_EQ(message(empty.error()), "empty prompt at index 0");
  auto tampered = f.prompt({1}, f.me);
  tampered.ciphertext[3] ^= 1;
  auto bad = sample_solo(f.node_key, stage, {}, f.signing, {params(1, 1, 0.0f), {tampered}, f.me});
  EXPECT_EQ(message(bad.error()).rfind("open prompt datum #0: open datum: ", 0), 0u);
  stage.nan_at_decode = true;
  auto nan = sample_solo(f.node_key, stage, {}, f.signing,
                         {params(1, 4, 0.0f), {f.prompt({1}, f.me)}, f.me});
  EXPECT_EQ(message(nan.error()), "stage produced non-finite logits");
}

TEST(Sampling, HopIdsAndEndedCalls) {
  SampleHops hops{5, 0};
  EXPECT_EQ(*hops.next_id(), 0x1000000000050000ull);
  EXPECT_EQ(*hops.next_id(), 0x1000000000050001ull);
  hops.next_hop = 65536;
  EXPECT_EQ(*hops.next_id(), 0x1000000000050000ull);
  SampleHops big{SampleHops::kCallLimit, 0};
  EXPECT_EQ(big.next_id().error(),
            "sample call 17592186044416 has no hop ids (the limit is 17592186044416)");

  const auto job = protocol::JobId::from_bytes({3});
  EndedSamples ended;
  auto frame = [&](uint64_t id, bool gradient) -> protocol::TrainMsg {
    protocol::TensorEnvelope e;
    e.job_id = job;
    e.microbatch_id = id;
    if (gradient) return protocol::msg::Gradient{e};
    return protocol::msg::Microbatch{e};
  };
  ended.note_ended(5);
  EXPECT_TRUE(ended.drops(frame(0x1000000000050007ull, true), job));
  EXPECT_EQ(ended.dropped, 1u);
  EXPECT_FALSE(ended.drops(frame(0x0000000000050007ull, false), job));
  EXPECT_FALSE(ended.drops(frame(0x1000000000060007ull, false), job));
  EXPECT_FALSE(ended.drops(frame(0x1000000000050007ull, false), protocol::JobId::from_bytes({4})));
  for (uint64_t c = 100; c < 164; ++c) ended.note_ended(c);
  EXPECT_EQ(ended.ended.size(), 64u);
  EXPECT_FALSE(ended.drops(frame(0x1000000000050007ull, false), job));
}

TEST(Sampling, NonFiniteLogprobsTravelAsNull) {
  protocol::SignedSample s;
  s.logprobs = {-0.5f, -std::numeric_limits<float>::infinity()};
  s.se_signature.assign(64, 0);
  const auto json = protocol::sample_result_to_json({s});
  EXPECT_NE(json.find("\"logprobs\":[-0.5,null]"), std::string::npos) << json;
}

}  // namespace
}  // namespace quorvane::node
