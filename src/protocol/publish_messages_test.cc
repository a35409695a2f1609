#include "protocol/publish_messages.h"

#include <gtest/gtest.h>

#include "protocol/publish_preimage.h"
#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

const JobId kJob = *JobId::parse("0f0e0d0c-0b0a-4908-8706-050403020100");
const std::string kHex = "0910171e252c333a41484f565d646b727980878e959ca3aab1b8bfc6cdd4dbe2";

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(PublishMessages, RefusalEncodingsAndKinds) {
  PublishModelRefused r{PublishRefusal{PublishAtCapacity{3}}, "at most 3"};
  auto bytes = *wire::encode(r);
  const std::vector<uint8_t> want = {11, 3, 0,   0,   0,   0,   0,   0,   0,   9,   0,
                                     0,  0, 'a', 't', ' ', 'm', 'o', 's', 't', ' ', '3'};
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(r.text(), "at most 3");
  EXPECT_EQ(*wire::decode<PublishModelRefused>(bytes), r);

  struct Case {
    PublishRefusal refusal;
    size_t tag;
    std::string_view kind;
  };
  for (const auto& c : std::vector<Case>{
           {PublishBadReference{}, 0, "bad_reference"},
           {PublishAdapterCheckpoint{kJob}, 1, "adapter_checkpoint"},
           {PublishFullFinetuneUnsupported{kJob}, 6, "full_finetune_unsupported"},
           {PublishInvalidPrice{"m", "output_per_mtok"}, 12, "invalid_price"},
           {PublishNoVerifierForModel{"m"}, 16, "no_verifier_for_model"},
           {PublishProvenVersionPruned{4, 9}, 19, "proven_version_pruned"},
           {PublishProvenVersionIncomplete{{1, 3}}, 20, "proven_version_incomplete"},
           {PublishDigestMismatch{1, 2, 3}, 27, "digest_mismatch"},
           {PublishIngestFailed{"io"}, 28, "ingest_failed"},
       }) {
    EXPECT_EQ(c.refusal.index(), c.tag);
    EXPECT_EQ(c.refusal.kind(), c.kind);
    const auto b = *wire::encode(c.refusal);
    EXPECT_EQ(b[0], c.tag);
    EXPECT_EQ(*wire::decode<PublishRefusal>(b), c.refusal) << c.kind;
  }
  EXPECT_EQ(EnvPublishRefusal{EnvOwnerProofRequired{}}.kind(), "owner_proof_required");
  EXPECT_EQ(EnvPublishRefusal{EnvAtCapacity{2}}.kind(), "at_capacity");
  EXPECT_EQ(wire::debug(PublishRefusal{PublishDigestMismatch{1, 2, 3}}),
            "DigestMismatch { stage: 1, replica: 2, version: 3 }");
}

TEST(PublishMessages, DecodeRefusals) {
  auto err = [](auto r) { return r ? std::string("decoded") : r.error().text; };
  EXPECT_EQ(err(wire::decode<PublishRefusal>(std::vector<uint8_t>{29})),
            "Unexpected variant tag: 29");
  EXPECT_EQ(err(wire::decode<PublishEnvRefused>(std::vector<uint8_t>{6, 0, 0, 0, 0})),
            "Unexpected variant tag: 6");
  EXPECT_EQ(err(wire::decode<DeprecateEnvAck>(std::vector<uint8_t>{1, 0, 0, 0, 'e', 2})),
            "Invalid bool representation: 2");
  EXPECT_EQ(err(wire::decode<PublishRefusal>(std::vector<uint8_t>{19, 1, 0, 0, 0, 0, 0, 0, 0, 2})),
            "Invalid Option representation: 2. The first byte must be 0 or 1");
}

TEST(PublishMessages, HashTexts) {
  struct Case {
    const char* name;
    std::string text;
    bool model_ok;
    bool env_ok;
  };
  for (const auto& c : std::vector<Case>{
           {"lower hex", kHex, true, false},
           {"upper hex and newline", upper(kHex) + "\n", true, false},
           {"unicode space around", "\u00a0" + kHex + "\u2003", true, false},
           {"62 digits", kHex.substr(2), false, false},
           {"odd digits", kHex.substr(1), false, false},
           {"not hex", "zz" + kHex.substr(2), false, false},
           {"prefixed", "sha256:" + kHex, false, true},
           {"prefixed with a space", "sha256: " + kHex, false, true},
           {"upper-case prefix", "SHA256:" + kHex, false, false},
           {"prefix alone", "sha256:", false, false},
           {"short", "sha256", false, false},
       }) {
    EXPECT_EQ(read_content_hash(c.text).has_value(), c.model_ok) << c.name;
    EXPECT_EQ(read_env_hash(c.text).has_value(), c.env_ok) << c.name;
  }
  EXPECT_EQ(read_content_hash(upper(kHex) + "\n"), read_content_hash(kHex));
}

TEST(PublishMessages, PreimageLengthsAndBinding) {
  const InferencePrice price{1, 2, 3};
  auto base = *publish_model_proof_preimage(kHex, 1, Visibility::kPrivate, price, "", "");
  EXPECT_EQ(base.size(), 110u);
  EXPECT_EQ(std::string(base.begin(), base.begin() + 37), "quorvane:publish-model-owner-proof:v2");
  EXPECT_EQ(publish_model_proof_preimage(kHex, 1, Visibility::kPrivate, price, "uri", "nm")->size(),
            115u);
  // Each term changes the preimage.
  const auto u = [&](auto... args) { return *publish_model_proof_preimage(args...); };
  for (const auto& other :
       {u(kHex, uint64_t{2}, Visibility::kPrivate, price, "", ""),
        u(kHex, uint64_t{1}, Visibility::kPublic, price, "", ""),
        u(kHex, uint64_t{1}, Visibility::kPrivate, InferencePrice{1, 2, 4}, "", ""),
        u(kHex, uint64_t{1}, Visibility::kPrivate, price, "a", ""),
        u(kHex, uint64_t{1}, Visibility::kPrivate, price, "", "a")}) {
    EXPECT_NE(other, base);
  }
  // The length prefixes keep the two texts apart.
  EXPECT_NE(u(kHex, uint64_t{1}, Visibility::kPrivate, price, "ab", ""),
            u(kHex, uint64_t{1}, Visibility::kPrivate, price, "a", "b"));
  EXPECT_EQ(
      publish_env_proof_preimage("sha256:" + kHex, 1, Visibility::kPublic, EnvPrice{1, 2})->size(),
      92u);
  EXPECT_EQ(deprecate_env_proof_preimage("sha256:" + kHex, 1, true)->size(), 65u);
  EXPECT_EQ(deprecate_env_proof_preimage("sha256:" + kHex, 1, true)->back(), 1);
  EXPECT_EQ(deprecate_env_proof_preimage("sha256:" + kHex, 1, false)->back(), 0);
  EXPECT_FALSE(
      publish_model_proof_preimage("sha256:" + kHex, 1, Visibility::kPublic, price, "", ""));
  EXPECT_FALSE(deprecate_env_proof_preimage(kHex, 1, true));
}

}  // namespace
}  // namespace quorvane::protocol
