#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "base/hex.h"
#include "models/arch_spec.h"
#include "models/random_arch_test_util.h"

namespace quorvane::models {
namespace {

ArchSpec tiny_gpt2() {
  ArchSpec a;
  a.name = "gpt2-tiny";
  a.tokenizer = "gpt2";
  a.num_blocks = 2;
  a.hidden_dim = 64;
  a.num_heads = 4;
  a.head_dim = 16;
  a.mlp_ratio = 4;
  a.vocab_size = 50257;
  a.max_seq_len = 1024;
  a.blocks.assign(2, BlockSpec{});
  a.required_kernels = {"matmul", "softmax"};
  a.rope_theta = 10000.0f;
  return a;
}

ArchSpec one_moe_block() {
  ArchSpec a;
  a.blocks = {BlockSpec{AttentionKind::kMla, NormKind::kRmsNorm, ActivationKind::kSwiglu,
                        PositionalKind::kRope, MoeConfig{8, 2}}};
  a.qk_norm = true;
  return a;
}

ArchSpec nested_settings() {
  ArchSpec a;
  a.name = "r";
  a.num_blocks = 1;
  a.revavo = RevavoConfig{4096, {true, false}, {32, 32}, RevavoGate::kPerElement, 10000.0f, 1.0f};
  a.attention_schedule = AttentionSchedule{{6}, {128u, std::nullopt}};
  a.logit_transform = LogitTransform{1.0f, 15.0f};
  return a;
}

// Expected bytes and digests were produced independently of this library
// (Python struct packing and hashlib) from the field order and widths.
TEST(ArchHash, PreimageBytesAndHashTextOfSmallArchitectures) {
  struct Row {
    const char* what;
    ArchSpec arch;
    std::string preimage_hex;
    const char* hash;
  };
  const Row rows[] = {
      {"minimal", ArchSpec{}, std::string(140, '0'),
       "sha256:82fcfd5215175da9e65ca7c4fb927a1fb0e61f09d54987c368e8e16ebd9c2969"},
      {"gpt2-tiny", tiny_gpt2(),
       "09000000677074322d74696e790400000067707432020000004000000004000000100000000400000051c40000"
       "00040000020000000000000000000000000002000000060000006d61746d756c07000000736f66746d61780001"
       "00401c46000000000000000000000000000000000000000000000000",
       "sha256:c87bf3e882c9f41f8f318668d1b4a9923835ae95acd14cce52ea1843db7a158d"},
      {"one moe block", one_moe_block(),
       "000000000000000000000000000000000000000000000000000000000000000000000000010000000101030101"
       "080000000200000000000000000000000001010000000000000000000000000000000000000000",
       "sha256:91ebb69a3f45f1330e487d8546fa7a6722e04012bf329e75a6283f4b84ea990b"},
      {"nested settings", nested_settings(),
       "010000007200000000010000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000001001000000200000001000200000020000000200000000101"
       "00401c460000803f01010000000600000002000000018000000000010000803f0100007041000000",
       "sha256:148de934b8e586559448b8f09e950064bab0dc0d9d17f4b8fb5e1b27f2caa4f3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto pre = row.arch.hash_preimage();
    ASSERT_TRUE(pre) << pre.error().message();
    EXPECT_EQ(hex_encode(*pre), row.preimage_hex);
    EXPECT_EQ(*row.arch.arch_hash(), row.hash);
  }
}

TEST(ArchHash, BlockEncodesAsFiveToThirteenBytes) {
  auto with_moe = one_moe_block();
  auto pre = *with_moe.hash_preimage();
  EXPECT_EQ(hex_encode(std::span(pre).subspan(40, 13)), "01010301010800000002000000");
  with_moe.blocks[0].moe.reset();
  pre = *with_moe.hash_preimage();
  EXPECT_EQ(hex_encode(std::span(pre).subspan(40, 5)), "0101030100");
}

TEST(ArchHash, EveryFieldDifferenceChangesTheHash) {
  const ArchSpec base = tiny_gpt2();
  const std::string base_hash = *base.arch_hash();
  auto changed = [&](auto mutate) {
    ArchSpec a = base;
    mutate(a);
    return *a.arch_hash();
  };
  const std::vector<std::string> hashes = {
      changed([](ArchSpec& a) { a.name = "gpt2-tinY"; }),
      changed([](ArchSpec& a) { a.tokenizer = ""; }),
      changed([](ArchSpec& a) { a.tie_word_embeddings = false; }),  // absent -> present false
      changed([](ArchSpec& a) { a.num_kv_heads = 0; }),
      changed([](ArchSpec& a) { a.rope_theta = -0.0f; }),
      changed([](ArchSpec& a) { a.rope_theta = 0.0f; }),
      changed([](ArchSpec& a) { a.blocks[1].norm = NormKind::kRmsNorm; }),
      changed([](ArchSpec& a) {
        a.blocks[0].attention = AttentionKind::kMla;
        std::swap(a.blocks[0], a.blocks[1]);
      }),
      changed([](ArchSpec& a) { a.attention_schedule = AttentionSchedule{}; }),
  };
  std::set<std::string> distinct(hashes.begin(), hashes.end());
  distinct.insert(base_hash);
  EXPECT_EQ(distinct.size(), hashes.size() + 1);
  // 0.0 and -0.0 compare equal as records yet hash differently.
  ArchSpec pos = base, neg = base;
  pos.rope_theta = 0.0f;
  neg.rope_theta = -0.0f;
  EXPECT_EQ(pos, neg);
  EXPECT_NE(*pos.arch_hash(), *neg.arch_hash());
}

TEST(ArchHash, TextIsSha256PrefixAndLowerHex) {
  const std::string h = *tiny_gpt2().arch_hash();
  ASSERT_EQ(h.size(), 71u);
  EXPECT_EQ(h.substr(0, 7), "sha256:");
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef", 7), std::string::npos);
}

TEST(ArchHash, NanAnywhereIsATypedRefusalAndInfinityHashes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* what;
    void (*put)(ArchSpec&, float);
  };
  const Row rows[] = {
      {"rope_theta", [](ArchSpec& a, float v) { a.rope_theta = v; }},
      {"logit softcap",
       [](ArchSpec& a, float v) {
         a.logit_transform = LogitTransform{1.0f, v};
       }},
      {"v4 hc_eps", [](ArchSpec& a, float v) { a.v4.emplace().hc_eps = v; }},
      {"pan and scan",
       [](ArchSpec& a, float v) { a.vision.emplace().pan_and_scan.min_ratio_to_activate = v; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ArchSpec a = tiny_gpt2();
    row.put(a, nan);
    auto h = a.arch_hash();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind, ArchErrorKind::kNotEncodable);
    EXPECT_EQ(h.error().message(),
              "architecture failed to encode: For portability reasons we do not allow to "
              "serialize NaNs.");
    row.put(a, inf);
    EXPECT_TRUE(a.arch_hash());
  }
}

// Property: any finite architecture survives JSON (both layouts) unchanged,
// and so does its hash.
TEST(ArchHash, RandomFiniteArchitecturesRoundTripWithEqualHash) {
  testing::RandomFiller fill(20261217);
  for (int i = 0; i < 400; ++i) {
    ArchSpec a;
    fill.fill(a);
    const std::string hash = *a.arch_hash();
    for (bool pretty : {false, true}) {
      auto text = pretty ? a.to_json_pretty() : a.to_json();
      ASSERT_TRUE(text) << text.error().message();
      auto back = ArchSpec::from_json(*text);
      ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
      ASSERT_EQ(*back, a) << *text;
      ASSERT_EQ(*back->arch_hash(), hash) << *text;
    }
  }
}

}  // namespace
}  // namespace quorvane::models
