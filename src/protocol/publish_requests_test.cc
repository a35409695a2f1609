#include "protocol/publish_requests.h"

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

NodeOwnerProof proof() { return {"alice.vyre", "ed25519:abc", std::vector<uint8_t>(64, 9)}; }

EnvManifest manifest() {
  EnvManifest m;
  m.name = "grid";
  m.version = "1";
  m.image_digest = "sha256:" + std::string(64, 'a');
  return m;
}

TEST(PublishRequests, LayoutsAndRoundTrips) {
  const PublishModel model{"m", "s3://w", std::string(64, 'f'), Visibility::kPublic,
                           InferencePrice{1, 2, 3}, 7, std::nullopt};
  auto bytes = *wire::encode(model);
  // name, uri, hash, visibility, 24 price bytes, version, option byte.
  EXPECT_EQ(bytes.size(), (4 + 1) + (4 + 6) + (4 + 64) + 1 + 24 + 8 + 1u);
  EXPECT_EQ(bytes[4 + 1 + 4 + 6 + 4 + 64], 1);  // the visibility tag
  EXPECT_EQ(bytes.back(), 0);
  auto proven = model;
  proven.owner_proof = proof();
  const size_t proof_len = wire::encoded_len(proof());
  EXPECT_EQ(proof_len, (4 + 10) + (4 + 11) + (4 + 64u));
  EXPECT_EQ(wire::encoded_len(proven), bytes.size() + proof_len);
  EXPECT_EQ(*wire::decode<PublishModel>(*wire::encode(proven)), proven);

  const PublishEnv env{manifest(), Visibility::kPrivate, EnvPrice{5, 1}, 3, proof()};
  EXPECT_EQ(wire::encoded_len(env),
            wire::encoded_len(manifest()) + 1 + 16 + 8 + 1 + proof_len);
  EXPECT_EQ(*wire::decode<PublishEnv>(*wire::encode(env)), env);

  const DeprecateEnv dep{"env-1", std::nullopt};
  EXPECT_EQ(*wire::encode(dep), (std::vector<uint8_t>{5, 0, 0, 0, 'e', 'n', 'v', '-', '1', 0}));
  EXPECT_EQ(*wire::decode<DeprecateEnv>(*wire::encode(DeprecateEnv{"e", proof()})),
            (DeprecateEnv{"e", proof()}));
}

TEST(PublishRequests, RefusedInputs) {
  const PublishModel model{"m", "u", "h", Visibility::kPublic, {}, 1, std::nullopt};
  auto vis2 = *wire::encode(model);
  vis2[5 + 5 + 5] = 2;
  auto opt2 = *wire::encode(model);
  opt2.back() = 2;
  auto dep = *wire::encode(DeprecateEnv{"e", std::nullopt});
  dep.back() = 2;
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  auto err = [](auto r) { return r ? std::string("decoded") : r.error().text; };
  const std::vector<Case> cases = {
      {"visibility 2", err(wire::decode<PublishModel>(vis2)), "Unexpected variant tag: 2"},
      {"proof option 2", err(wire::decode<PublishModel>(opt2)),
       "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"deprecate option 2", err(wire::decode<DeprecateEnv>(dep)),
       "Invalid Option representation: 2. The first byte must be 0 or 1"},
      {"truncated", err(wire::decode<PublishModel>(std::vector<uint8_t>(opt2.begin(), opt2.end() - 2))),
       "Unexpected length of input"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.want) << c.name;
}

TEST(PublishRequests, DebugShowsTheProofSignatureAsALength) {
  const auto text = wire::debug(DeprecateEnv{"e", proof()});
  EXPECT_NE(text.find("signature_len: 64"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvane::protocol
