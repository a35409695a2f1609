#include "node/dataset/stage_utils.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "crypto/box.h"
#include "node/dataset/chacha12.h"
#include "wire/wire.h"

namespace quorvane::node {
namespace {

TEST(ChaCha12, TheBlockFunctionMatchesTheReferenceVectors) {
  // ChaCha20, all-zero key, counter and nonce: the classic first keystream words.
  auto block = internal::chacha_block(internal::chacha_input({}), 10);
  EXPECT_EQ(block[0], 0xade0b876u);
  EXPECT_EQ(block[1], 0x903df1a0u);
  EXPECT_EQ(block[2], 0xe56a5d40u);
  EXPECT_EQ(block[3], 0x28bd8653u);
  // The generator's words run on across blocks with the counter.
  ChaCha12 g({});
  const auto first = internal::chacha_block(internal::chacha_input({}), 6);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(g.next_u32(), first[i]);
  auto second_in = internal::chacha_input({});
  second_in[12] = 1;
  EXPECT_EQ(g.next_u32(), internal::chacha_block(second_in, 6)[0]);
}

TEST(ChaCha12, SeedingAndCompletionStates) {
  // Distinct states give distinct streams; the same state the same stream.
  auto a = ChaCha12::seed_from_u64(1), b = ChaCha12::seed_from_u64(1),
       c = ChaCha12::seed_from_u64(2);
  const uint32_t a0 = a.next_u32();
  EXPECT_EQ(a0, b.next_u32());
  EXPECT_NE(a0, c.next_u32());
  const float d = a.next_draw();
  EXPECT_GE(d, 0.0f);
  EXPECT_LT(d, 1.0f);
  EXPECT_NE(completion_rng_state(7, 0, 0), completion_rng_state(7, 0, 1));
  EXPECT_NE(completion_rng_state(7, 0, 0), completion_rng_state(7, 1, 0));
  // seed + 1 * golden ratio, then the finaliser: the SplitMix64 first output of `seed`.
  uint64_t z = 7 + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  EXPECT_EQ(completion_rng_state(7, 0, 0), z ^ (z >> 31));
}

TEST(StageUtils, DataSeeds) {
  auto corpus = [](std::string uri) {
    protocol::DataCorpus c;
    c.shard_uri = std::move(uri);
    return protocol::DataAssignment(c);
  };
  auto fnv = [](std::string_view s) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char ch : s) h = (h ^ ch) * 0x100000001B3ull;
    return h;
  };
  EXPECT_EQ(data_seed_from(corpus("synthetic://seed=42")), 42u);
  EXPECT_EQ(data_seed_from(corpus("synthetic://seed=+42")), 42u);
  for (std::string bad :
       {"synthetic://seed=-1", "synthetic://seed=", "synthetic://seed=18446744073709551616",
        "synthetic://seed=4 2", "file:///x"}) {
    EXPECT_EQ(data_seed_from(corpus(bad)), fnv(bad)) << bad;
  }
  EXPECT_EQ(data_seed_from(corpus("")), 0xCBF29CE484222325ull);
  EXPECT_EQ(data_seed_from(protocol::DataAssignment(protocol::DataRlLearner{"file:///t"})), 0u);
}

TEST(StageUtils, SynthTensorsLossesAndBytes) {
  auto t = synth_tensor(1, 2, 3, 2, 3);
  EXPECT_EQ(t.shape, (std::vector<uint32_t>{2, 3}));
  ASSERT_EQ(t.data.size(), 6u);
  for (float v : t.data) {
    EXPECT_GE(v, -1.0f);
    EXPECT_LT(v, 1.0f);
  }
  EXPECT_EQ(synth_tensor(1, 2, 3, 2, 3), t);
  EXPECT_NE(synth_tensor(1, 2, 4, 2, 3), t);
  EXPECT_EQ(synth_tensor(0, 5, 0, 1, 1), synth_tensor(0, 0, 5, 1, 1));  // only the sum counts

  auto [zero, zgrad] = mse_loss(t, t);
  EXPECT_EQ(zero, 0.0f);
  EXPECT_EQ(zgrad.data, std::vector<float>(6, 0.0f));
  backend::Tensor p{{1, 2}, {1, 3}, {}}, q{{1, 2}, {0, 0}, {}};
  auto [loss, grad] = mse_loss(p, q);
  EXPECT_FLOAT_EQ(loss, 5.0f);
  EXPECT_EQ(grad.data, (std::vector<float>{1, 3}));
  EXPECT_TRUE(std::isnan(mse_loss(backend::Tensor{}, backend::Tensor{}).first));

  EXPECT_EQ(le_bytes_to_floats(std::vector<uint8_t>{0, 0, 0x80, 0x3f, 1, 2, 3}),
            std::vector<float>{1.0f});
  EXPECT_EQ(floats_to_le_bytes(std::vector<float>{1.0f}), (std::vector<uint8_t>{0, 0, 0x80, 0x3f}));
}

TEST(StageUtils, DivergedResultsAndErrorChains) {
  const auto j = protocol::JobId::from_bytes({});
  protocol::ResultForwardBackward fb;
  fb.loss = 1.0f;
  fb.grad_norm = std::numeric_limits<float>::infinity();
  auto e = diverged_as_error(j, "forward_backward", 7, fb);
  ASSERT_TRUE(std::holds_alternative<protocol::ResultError>(e));
  EXPECT_EQ(std::get<protocol::ResultError>(e).message,
            "forward_backward for step 7: the gradient norm is non-finite (the loss is finite)");
  fb.loss = std::nanf("");
  EXPECT_EQ(std::get<protocol::ResultError>(diverged_as_error(j, "fb", 1, fb)).message,
            "fb for step 1: the loss is non-finite");
  fb.loss = 2.0f;
  fb.grad_norm.reset();
  EXPECT_TRUE(
      std::holds_alternative<protocol::ResultForwardBackward>(diverged_as_error(j, "fb", 1, fb)));
  EXPECT_TRUE(std::holds_alternative<protocol::ResultAck>(
      diverged_as_error(j, "fb", 1, protocol::ResultAck{})));

  const std::vector<std::string> quoted = {"open datum: bad key", "bad key"};
  EXPECT_EQ(chain_text(quoted), "open datum: bad key");
  const std::vector<std::string> deeper = {"open datum: bad key", "bad key", "no such file"};
  EXPECT_EQ(chain_text(deeper), "open datum: bad key: no such file");
  const std::vector<std::string> one = {"alone"};
  EXPECT_EQ(chain_text(one), "alone");
}

TEST(StageUtils, TypedErrorTexts) {
  EXPECT_EQ((IdsOutOfVocab{IdsOf::kPrompt, 3, 32000}).message(),
            "3 prompt token id(s) out of range for vocab 32000");
  EXPECT_EQ((IdsOutOfVocab{IdsOf::kTraining, 1, 8}).message(),
            "1 training token id(s) out of range for vocab 8");
  EXPECT_EQ((PromptPastMax{9, 8}).message(),
            "prompt of 9 token(s) is past the model's max_seq_len 8");
  EXPECT_EQ(
      (SamplePastSizedStep{5, 4, 8}).message(),
      "prompt of 5 token(s) plus max_tokens 4 is past the 8-token window this lane was sized at");
  BadTrainingShape ids{BadTrainingShape::Kind::kIdsLen, 2, 3, 0, 0, 5};
  EXPECT_EQ(ids.message(), "training datum of shape [2, 3] holds 5 input id(s)");
  BadTrainingShape seq{BadTrainingShape::Kind::kSeqLenPastMax, 0, 9, 0, 8, 0};
  EXPECT_EQ(seq.message(), "training seq_len 9 is past the model's max_seq_len 8");
  BadTrainingShape sized{BadTrainingShape::Kind::kPastSizedStep, 4, 9, 2, 8, 0};
  EXPECT_EQ(sized.message(),
            "training datum of shape [4, 9] is past the step this lane was sized at [2, 8]");
}

class LossStage final : public backend::Stage {
 public:
  std::optional<uint32_t> vocab_size() const override { return 8; }
  backend::Result<void> restore_shard(std::span<const uint8_t>) override { return {}; }
  backend::Result<void> set_loss_inputs(backend::LossKind kind, backend::LossInputs in) override {
    last_kind = kind;
    last = std::move(in);
    if (fail) return std::unexpected(backend::BackendError::config("no head"));
    return {};
  }
  backend::LossKind last_kind;
  backend::LossInputs last;
  bool fail = false;
};

TEST(StageUtils, LossInputsOpenedDatumsAndInputTensors) {
  protocol::WireDatum d;
  d.tokens = {1, 2, 3, 4};
  d.batch = 2;
  d.seq = 2;
  d.targets = {2, 3, 4, 5};
  d.advantages = {};
  d.old_logprobs = {-1, -1, -1, -1};
  LossStage stage;
  ASSERT_TRUE(stage_loss_inputs(stage, protocol::LossCrossEntropy{}, d));
  EXPECT_EQ(stage.last.targets, d.targets);
  EXPECT_TRUE(stage.last.weights.empty());
  EXPECT_TRUE(stage.last.old_logprobs.empty());
  ASSERT_TRUE(stage_loss_inputs(stage, protocol::LossImportanceSampling{0.2f}, d));
  EXPECT_EQ(stage.last_kind, backend::LossKind::importance_sampling(0.2f));
  EXPECT_EQ(stage.last.old_logprobs, d.old_logprobs);
  stage.fail = true;
  EXPECT_EQ(stage_loss_inputs(stage, protocol::LossCrossEntropy{}, d)
                .error()
                .rfind("set_loss_inputs(cross_entropy): ", 0),
            0u);

  auto t = input_tensor(d);
  EXPECT_EQ(t.shape, (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(t.data, (std::vector<float>{1, 2, 3, 4}));

  auto node = crypto::Keypair::generate(), client = crypto::Keypair::generate();
  const auto bytes = *wire::encode(d);
  auto box = crypto::seal(client, node.public_key, bytes);
  protocol::SealedDatum sealed;
  sealed.src_pubkey = client.public_key;
  sealed.nonce = box->nonce;
  sealed.ciphertext = box->box;
  EXPECT_EQ(*open_datum(node, sealed), d);
  sealed.ciphertext[0] ^= 1;
  EXPECT_EQ(open_datum(node, sealed).error().rfind("open datum: ", 0), 0u);
  auto trailing = bytes;
  trailing.push_back(0);
  auto box2 = crypto::seal(client, node.public_key, trailing);
  sealed.nonce = box2->nonce;
  sealed.ciphertext = box2->box;
  EXPECT_EQ(open_datum(node, sealed).error().rfind("decode WireDatum: ", 0), 0u);
}

}  // namespace
}  // namespace quorvane::node
