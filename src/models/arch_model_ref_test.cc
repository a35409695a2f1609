#include <gtest/gtest.h>

#include <limits>

#include "models/arch_spec.h"
#include "models/random_arch_test_util.h"
#include "wire/wire.h"

namespace quorvane::models {
namespace {

ArchSpec twelve_layers() {
  ArchSpec a;
  a.name = "gpt2-small";
  a.tokenizer = "gpt2";
  a.num_blocks = 12;
  a.hidden_dim = 768;
  a.num_heads = 12;
  a.head_dim = 64;
  a.mlp_ratio = 4;
  a.vocab_size = 50257;
  a.max_seq_len = 1024;
  a.blocks.assign(12, BlockSpec{});
  a.required_kernels = {"matmul", "softmax", "matmul"};
  return a;
}

TEST(ArchModelRef, FieldsOfTheReference) {
  const ArchSpec a = twelve_layers();
  auto ref = a.to_model_ref();
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->arch_hash, *a.arch_hash());
  EXPECT_EQ(ref->init_seed, 1337u);
  EXPECT_EQ(ref->tokenizer, "gpt2");
  EXPECT_EQ(ref->weights_hash, "zero");
  EXPECT_EQ(ref->required_kernels, a.required_kernels);  // order and duplicates kept
  EXPECT_EQ(ref->num_blocks, 14u);
  EXPECT_EQ(ref->hidden_dim, 768u);
  EXPECT_EQ(ref->arch_spec_json, *a.to_json());
  EXPECT_FALSE(ref->lora);
  EXPECT_EQ(a.to_model_ref("sha256:abc")->weights_hash, "sha256:abc");
  EXPECT_EQ(a.to_model_ref("")->weights_hash, "");
}

TEST(ArchModelRef, NameReachesTheReferenceOnlyThroughHashAndText) {
  ArchSpec a = twelve_layers(), b = twelve_layers();
  b.name = "gpt2-small-b";
  protocol::ModelRef ra = *a.to_model_ref(), rb = *b.to_model_ref();
  EXPECT_NE(ra.arch_hash, rb.arch_hash);
  EXPECT_NE(ra.arch_spec_json, rb.arch_spec_json);
  rb.arch_hash = ra.arch_hash;
  rb.arch_spec_json = ra.arch_spec_json;
  EXPECT_EQ(ra, rb);
}

TEST(ArchModelRef, RandomArchitecturesComeBackFromTheirReferences) {
  testing::RandomFiller fill(7);
  for (int i = 0; i < 200; ++i) {
    ArchSpec a;
    fill.fill(a);
    a.num_blocks %= kMaxLayers;
    auto ref = a.to_model_ref();
    ASSERT_TRUE(ref) << ref.error().message();
    // Through the reference's own wire forms, as a peer receives it.
    auto received = wire::decode<protocol::ModelRef>(*wire::encode(*ref));
    ASSERT_TRUE(received);
    auto back = ArchSpec::from_model_ref(*received);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, a);
    EXPECT_EQ(*back->arch_hash(), ref->arch_hash);
  }
}

TEST(ArchModelRef, UnencodableArchitecturesGiveNoReference) {
  struct Row {
    const char* what;
    void (*change)(ArchSpec&);
    ArchErrorKind kind;
    const char* message;
  };
  const Row rows[] = {
      {"nan", [](ArchSpec& a) { a.norm_eps = std::numeric_limits<float>::quiet_NaN(); },
       ArchErrorKind::kNotEncodable,
       "architecture failed to encode: For portability reasons we do not allow to serialize "
       "NaNs."},
      {"infinity", [](ArchSpec& a) { a.rope_theta = std::numeric_limits<float>::infinity(); },
       ArchErrorKind::kNotSerialisable,
       "architecture failed to serialise: non-finite float `inf` in `rope_theta` cannot be "
       "written as JSON"},
      {"block count would wrap", [](ArchSpec& a) { a.num_blocks = 0xFFFFFFFEu; },
       ArchErrorKind::kTooManyLayers,
       "architecture has 4294967294 blocks, above the limit of 65536"},
  };
  for (const Row& row : rows) {
    ArchSpec a = twelve_layers();
    row.change(a);
    auto ref = a.to_model_ref();
    ASSERT_FALSE(ref) << row.what;
    EXPECT_EQ(ref.error().kind, row.kind) << row.what;
    EXPECT_EQ(ref.error().message(), row.message) << row.what;
  }
}

TEST(ArchModelRef, ReceivedReferencesAreCheckedAgainstTheirArchitecture) {
  const protocol::ModelRef good = *twelve_layers().to_model_ref();
  ArchSpec other = twelve_layers();
  other.name = "impostor";
  const std::string other_json = *other.to_json();
  const std::string other_hash = *other.arch_hash();
  struct Row {
    const char* what;
    void (*change)(protocol::ModelRef&, const std::string&);
    ArchErrorKind kind;
    std::string message;
  };
  const Row rows[] = {
      {"no architecture",
       [](protocol::ModelRef& r, const std::string&) { r.arch_spec_json.reset(); },
       ArchErrorKind::kNoArchitecture, "model reference carries no architecture"},
      {"swapped architecture",
       [](protocol::ModelRef& r, const std::string& json) { r.arch_spec_json = json; },
       ArchErrorKind::kHashMismatch,
       "model reference states architecture hash " + good.arch_hash +
           " but its architecture hashes to " + other_hash},
      {"unreadable", [](protocol::ModelRef& r, const std::string&) { r.arch_spec_json = "{}"; },
       ArchErrorKind::kUnreadableArchitecture,
       "model reference architecture does not read: missing field `name` at line 1 column 2"},
      {"block count", [](protocol::ModelRef& r, const std::string&) { r.num_blocks = 13; },
       ArchErrorKind::kShapeMismatch,
       "model reference states num_blocks 13 but its architecture gives 14"},
      {"huge block count",
       [](protocol::ModelRef& r, const std::string&) { r.num_blocks = 0xFFFFFFFFu; },
       ArchErrorKind::kTooManyLayers,
       "architecture has 4294967295 pipeline blocks, above the limit of 65536"},
      {"width", [](protocol::ModelRef& r, const std::string&) { r.hidden_dim = 1; },
       ArchErrorKind::kShapeMismatch,
       "model reference states hidden_dim 1 but its architecture gives 768"},
  };
  for (const Row& row : rows) {
    protocol::ModelRef ref = good;
    row.change(ref, other_json);
    auto a = ArchSpec::from_model_ref(ref);
    ASSERT_FALSE(a) << row.what;
    EXPECT_EQ(a.error().kind, row.kind) << row.what;
    EXPECT_EQ(a.error().message(), row.message) << row.what;
  }
  EXPECT_EQ(*ArchSpec::from_model_ref(good), twelve_layers());
}

}  // namespace
}  // namespace quorvane::models
