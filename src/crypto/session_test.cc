#include <gtest/gtest.h>

#include <random>
#include <set>

#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/hkdf.h"
#include "crypto/replay_window.h"
#include "crypto/serve_session.h"
#include "crypto/tensor_session.h"
#include "crypto/test_hex.h"
#include "platform/random.h"

namespace quorvane::crypto {
namespace {

using testing::hexa;
using testing::hexv;
using testing::vec;

// RFC 5869 appendix A, test cases 1 to 3.
TEST(Hkdf, Rfc5869Vectors) {
  struct Row {
    std::vector<uint8_t> ikm, salt, info;
    const char* okm;
  };
  std::vector<uint8_t> ikm2(80), salt2(80), info2(80);
  for (size_t i = 0; i < 80; ++i) {
    ikm2[i] = static_cast<uint8_t>(i);
    salt2[i] = static_cast<uint8_t>(0x60 + i);
    info2[i] = static_cast<uint8_t>(0xb0 + i);
  }
  const Row rows[] = {
      {std::vector<uint8_t>(22, 0x0b), hexv("000102030405060708090a0b0c"),
       hexv("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {ikm2, salt2, info2,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::vector<uint8_t>(22, 0x0b),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& row : rows) {
    const auto expected = hexv(row.okm);
    std::vector<uint8_t> out(expected.size());
    hkdf_sha256(row.salt, row.ikm, row.info, out);
    EXPECT_EQ(out, expected) << row.okm;
  }
}

// RFC 8439 section 2.8.2.
TEST(ChaCha20Poly1305, Rfc8439AeadVector) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  const AeadNonce nonce = hexa<12>("070000004041424344454647");
  const auto aad = hexv("50515253c0c1c2c3c4c5c6c7");
  const auto plain =
      vec("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
          "future, sunscreen would be it.");
  auto expected = hexv(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
      "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(chacha20poly1305_seal(key, nonce, aad, plain), expected);
  EXPECT_EQ(*chacha20poly1305_open(key, nonce, aad, expected), plain);
  expected[5] ^= 1;
  EXPECT_EQ(chacha20poly1305_open(key, nonce, aad, expected).error(), CryptoError::open());
}

TEST(ReplayWindow, BoundaryTable) {
  struct Row {
    const char* name;
    std::vector<uint64_t> seqs;
    std::vector<bool> answers;
  };
  const std::vector<Row> rows = {
      {"same twice", {10, 10}, {true, false}},
      {"older once", {10, 9, 9}, {true, true, false}},
      {"d = 2047 accepted", {5000, 2953}, {true, true}},
      {"d = 2048 too old", {5000, 2952}, {true, false}},
      {"jump of 2048 clears", {100, 2148, 100, 101, 101}, {true, true, false, true, false}},
      {"jump of 2047 keeps the oldest", {100, 2147, 100}, {true, true, false}},
      {"starts anywhere", {0, 0, 1}, {true, false, true}},
      {"top of range",
       {UINT64_MAX, UINT64_MAX, UINT64_MAX - 2047, UINT64_MAX - 2048},
       {true, false, true, false}},
      {"word boundaries",
       {1000, 936, 937, 935, 1064, 936, 937, 1000},
       {true, true, true, true, true, false, false, false}},
  };
  for (const auto& row : rows) {
    ReplayWindow w;
    for (size_t i = 0; i < row.seqs.size(); ++i) {
      EXPECT_EQ(w.admit(row.seqs[i]), row.answers[i]) << row.name << " step " << i;
    }
  }
}

// The window against a plain model (every number ever admitted, and the
// highest), over random walks that cross word boundaries and the window's edge.
TEST(ReplayWindow, MatchesAPlainModel) {
  std::mt19937_64 rng(12345);
  for (int walk = 0; walk < 50; ++walk) {
    ReplayWindow w;
    std::set<uint64_t> seen;
    uint64_t highest = 0;
    bool started = false;
    uint64_t base = 10000;
    for (int i = 0; i < 2000; ++i) {
      const uint64_t step = rng() % 5;
      if (step == 0) base += rng() % 3000;  // jumps ahead, sometimes past the window
      const uint64_t seq = base - (rng() % 2200);
      bool expect;
      if (!started || seq > highest) {
        expect = true;
      } else {
        expect = highest - seq < ReplayWindow::kSize && !seen.count(seq);
      }
      EXPECT_EQ(w.would_admit(seq), expect);
      ASSERT_EQ(w.admit(seq), expect) << "walk " << walk << " step " << i << " seq " << seq;
      if (expect) {
        seen.insert(seq);
        if (!started || seq > highest) highest = seq;
        started = true;
      }
    }
  }
}

std::array<uint8_t, 24> context_for(uint8_t job_byte, uint64_t epoch) {
  std::array<uint8_t, 24> c{};
  c.fill(job_byte);
  for (int i = 0; i < 8; ++i)
    c[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(epoch >> (8 * i));
  return c;
}

struct Pair {
  TensorSession a, b;
};

Pair handshake(const Keypair& ka, const Keypair& kb, std::span<const uint8_t> ctx_a,
               std::span<const uint8_t> ctx_b) {
  HandshakeEphemeral ea = HandshakeEphemeral::generate();
  HandshakeEphemeral eb = HandshakeEphemeral::generate();
  const X25519Public ea_pub = ea.public_key, eb_pub = eb.public_key;
  Pair p;
  p.a = std::move(ea).complete(ka, kb.public_key, eb_pub, ctx_a);
  p.b = std::move(eb).complete(kb, ka.public_key, ea_pub, ctx_b);
  return p;
}

TEST(TensorSession, HandshakeAgreesWhicheverSideIsLower) {
  const auto ctx = context_for(7, 3);
  for (int i = 0; i < 8; ++i) {
    const Keypair ka = Keypair::generate(), kb = Keypair::generate();
    Pair p = handshake(ka, kb, ctx, ctx);
    EXPECT_EQ(p.a.send_key, p.b.recv_key);
    EXPECT_EQ(p.a.recv_key, p.b.send_key);
    EXPECT_NE(p.a.send_key, p.a.recv_key);
    Pair other = handshake(ka, kb, ctx, context_for(7, 4));
    EXPECT_NE(other.a.send_key, other.b.recv_key);
  }
}

TEST(TensorSession, FramesNonceAndReplay) {
  const auto ctx = context_for(1, 1);
  Pair p = handshake(Keypair::generate(), Keypair::generate(), ctx, ctx);
  const auto aad = vec("stage 2 -> 3");
  auto f0 = p.a.seal(aad, vec("activations 0"));
  auto f1 = p.a.seal(aad, vec("activations 1"));
  ASSERT_TRUE(f0 && f1);
  EXPECT_EQ(f0->seq, 0u);
  EXPECT_EQ(f1->seq, 1u);
  // Frame 0 is sealed under the all-zero nonce.
  EXPECT_EQ(*chacha20poly1305_open(p.b.recv_key, AeadNonce{}, aad, f0->ciphertext),
            vec("activations 0"));

  // A changed byte fails and is not admitted, so the genuine frame still opens.
  auto bad = f1->ciphertext;
  bad[0] ^= 1;
  EXPECT_EQ(p.b.open(1, aad, bad).error(), CryptoError::open());
  EXPECT_EQ(p.b.open(1, vec("other aad"), f1->ciphertext).error(), CryptoError::open());
  EXPECT_EQ(*p.b.open(1, aad, f1->ciphertext), vec("activations 1"));
  EXPECT_EQ(*p.b.open(0, aad, f0->ciphertext), vec("activations 0"));
  EXPECT_EQ(p.b.open(0, aad, f0->ciphertext).error(), CryptoError::replayed(0));
  // The wrong direction's key does not open.
  EXPECT_EQ(p.a.open(5, aad, f0->ciphertext).error(), CryptoError::open());

  p.a.next_seq = UINT64_MAX;
  EXPECT_EQ(p.a.seal(aad, vec("x")).error(), CryptoError::seal());
}

// The buffer forms give the same bytes as seal/open, across sizes that cross
// the cipher's 64-byte blocks, and refuse a buffer of the wrong length
// without touching the counter or the window.
TEST(TensorSession, BufferFormsMatchTheAllocatingOnes) {
  const auto ctx = context_for(1, 1);
  Pair p = handshake(Keypair::generate(), Keypair::generate(), ctx, ctx);
  Pair q = handshake(Keypair::generate(), Keypair::generate(), ctx, ctx);
  q.a.send_key = p.a.send_key;
  q.b.recv_key = p.b.recv_key;
  const auto aad = vec("stage 2 -> 3");
  TensorFrame reused;
  std::vector<uint8_t> plain_reused;
  for (size_t n : {0u, 1u, 63u, 64u, 65u, 4096u, 70000u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 7 + n);
    auto want = p.a.seal(aad, plain);
    ASSERT_TRUE(want);
    ASSERT_TRUE(q.a.seal_into(aad, plain, reused));
    EXPECT_EQ(reused.seq, want->seq);
    EXPECT_EQ(reused.ciphertext, want->ciphertext);

    std::vector<uint8_t> out(n);
    ASSERT_TRUE(q.b.open_into(want->seq, aad, want->ciphertext, std::span<uint8_t>(out)));
    EXPECT_EQ(out, plain);
    EXPECT_EQ(q.b.open_into(want->seq, aad, want->ciphertext, plain_reused).error(),
              CryptoError::replayed(want->seq));
    EXPECT_TRUE(plain_reused.empty());
    ASSERT_TRUE(p.b.open_into(want->seq, aad, want->ciphertext, plain_reused));
    EXPECT_EQ(plain_reused, plain);
  }

  // Wrong lengths: refused, nothing consumed.
  const uint64_t seq = q.a.next_seq;
  std::vector<uint8_t> small(3 + kAeadTagLen - 1);
  EXPECT_EQ(q.a.seal_into(aad, vec("abc"), std::span<uint8_t>(small)).error(), CryptoError::seal());
  EXPECT_EQ(q.a.next_seq, seq);
  std::vector<uint8_t> frame(3 + kAeadTagLen);
  ASSERT_EQ(*q.a.seal_into(aad, vec("abc"), std::span<uint8_t>(frame)), seq);
  std::vector<uint8_t> wrong(4);
  EXPECT_EQ(q.b.open_into(seq, aad, frame, std::span<uint8_t>(wrong)).error(), CryptoError::open());
  std::vector<uint8_t> right(3);
  EXPECT_EQ(q.b.open_into(seq, aad, std::span<const uint8_t>(frame).first(kAeadTagLen - 1),
                          std::span<uint8_t>(right))
                .error(),
            CryptoError::open());
  // A forged frame wipes what was decrypted and is not admitted.
  frame[0] ^= 1;
  std::vector<uint8_t> forged(3, 0xee);
  EXPECT_EQ(q.b.open_into(seq, aad, frame, std::span<uint8_t>(forged)).error(),
            CryptoError::open());
  EXPECT_EQ(forged, std::vector<uint8_t>(3, 0));
  frame[0] ^= 1;
  ASSERT_TRUE(q.b.open_into(seq, aad, frame, std::span<uint8_t>(right)));
  EXPECT_EQ(right, vec("abc"));

  q.a.next_seq = UINT64_MAX;
  EXPECT_EQ(q.a.seal_into(aad, vec("x"), reused).error(), CryptoError::seal());
}

// A moved-from end can never seal again under a nonce its successor uses.
TEST(TensorSession, MovedFromSessionAndSealerCannotSeal) {
  const auto ctx = context_for(1, 1);
  Pair p = handshake(Keypair::generate(), Keypair::generate(), ctx, ctx);
  TensorSession moved = std::move(p.a);
  EXPECT_EQ(p.a.seal({}, vec("x")).error(), CryptoError::seal());
  EXPECT_EQ(p.a.send_key, (std::array<uint8_t, 32>{}));
  auto f = moved.seal({}, vec("x"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seq, 0u);

  const Keypair s = Keypair::generate(), r = Keypair::generate();
  auto sealer = *FrameSealer::create(s, *StaticShared::create(s, r.public_key), FrameEdge{});
  FrameSealer next = std::move(sealer);
  EXPECT_EQ(sealer.seal(0, {}, vec("x")).error(), CryptoError::seal());
  EXPECT_EQ(next.seal(0, {}, vec("x"))->counter, 0u);
}

TEST(TensorSession, EqualStaticKeysStillComplete) {
  // With equal static keys both sides take H; the handshake still completes.
  const Keypair k = Keypair::generate();
  const auto ctx = context_for(2, 2);
  Pair p = handshake(k, k, ctx, ctx);
  EXPECT_NE(p.a.send_key, (std::array<uint8_t, 32>{}));
}

struct ServeFixture {
  Keypair sender = Keypair::generate();
  Keypair receiver = Keypair::generate();
  StaticShared at_sender = *StaticShared::create(sender, receiver.public_key);
  StaticShared at_receiver = *StaticShared::create(receiver, sender.public_key);
  FrameEdge edge{protocol::JobId::from_bytes({1, 2, 3}), 9, 2, 3};
};

TEST(ServeSession, FrameEdgeBytes) {
  FrameEdge e{protocol::JobId::from_bytes({0xaa, 0xbb}), 0x0102030405060708, 0x11223344, 5};
  const auto b = e.bytes();
  EXPECT_EQ(b[0], 0xaa);
  EXPECT_EQ(b[1], 0xbb);
  EXPECT_EQ(b[16], 0x08);
  EXPECT_EQ(b[23], 0x01);
  EXPECT_EQ(b[24], 0x44);
  EXPECT_EQ(b[27], 0x11);
  EXPECT_EQ(b[28], 5);
}

TEST(ServeSession, SealerAndOpenerAgreeAndLanesSeparate) {
  ServeFixture f;
  EXPECT_EQ(f.at_sender.shared, f.at_receiver.shared);
  auto sealer = FrameSealer::create(f.sender, f.at_sender, f.edge);
  ASSERT_TRUE(sealer);
  const auto aad = vec("route");
  auto on4 = sealer->seal(4, aad, vec("tokens"));
  auto on5 = sealer->seal(5, aad, vec("logits"));
  ASSERT_TRUE(on4 && on5);
  EXPECT_EQ(on4->counter, 0u);
  EXPECT_EQ(on5->counter, 0u);
  EXPECT_EQ(on4->eph_public, sealer->eph_public());

  auto opener = FrameOpener::create(f.receiver, f.at_receiver, f.edge, on4->eph_public);
  ASSERT_TRUE(opener);
  EXPECT_EQ(opener->open(5, on4->counter, aad, on4->ciphertext).error(), CryptoError::open());
  EXPECT_EQ(*opener->open(4, on4->counter, aad, on4->ciphertext), vec("tokens"));
  EXPECT_EQ(*opener->open(5, on5->counter, aad, on5->ciphertext), vec("logits"));
  EXPECT_EQ(opener->open(4, on4->counter, aad, on4->ciphertext).error(), CryptoError::replayed(0));
  EXPECT_EQ(opener->open(8, on4->counter, aad, on4->ciphertext).error(), CryptoError::open());
  EXPECT_EQ(sealer->seal(8, aad, vec("x")).error(), CryptoError::seal());
  EXPECT_EQ(sealer->counter(4), 1u);

  // An opener for the same edge in another epoch derives another key.
  FrameEdge next = f.edge;
  next.epoch += 1;
  auto other = FrameOpener::create(f.receiver, f.at_receiver, next, on4->eph_public);
  auto again = sealer->seal(4, aad, vec("tokens"));
  EXPECT_EQ(other->open(4, again->counter, aad, again->ciphertext).error(), CryptoError::open());
}

TEST(ServeSession, ZeroKeysRefused) {
  ServeFixture f;
  const std::array<uint8_t, 32> zero{};
  EXPECT_EQ(FrameOpener::create(f.receiver, f.at_receiver, f.edge, zero).error(),
            CryptoError::open());
  EXPECT_EQ(StaticShared::create(f.sender, zero).error(), CryptoError::open());
  EXPECT_EQ(ClientBox::create(f.sender, zero).error(), CryptoError::degenerate_recipient_key());
  StaticShared to_zero = f.at_sender;
  to_zero.peer_public = zero;
  EXPECT_EQ(FrameSealer::create(f.sender, to_zero, f.edge).error(), CryptoError::seal());
}

TEST(ServeSession, OpenerSetKeepsOnlyAuthenticatedSenders) {
  ServeFixture f;
  FrameOpenerSet set;
  const auto aad = vec("route");
  // Forged frames under fresh ephemeral keys never make an opener.
  for (int i = 0; i < 100; ++i) {
    const Keypair fake = Keypair::generate();
    auto r = set.open(f.receiver, f.at_receiver, f.edge, fake.public_key, 0, 0, aad,
                      std::vector<uint8_t>(40, 1));
    EXPECT_EQ(r.error(), CryptoError::open());
  }
  EXPECT_EQ(set.size(), 0u);

  auto sealer = FrameSealer::create(f.sender, f.at_sender, f.edge);
  auto fr = sealer->seal(1, aad, vec("a"));
  EXPECT_EQ(*set.open(f.receiver, f.at_receiver, f.edge, fr->eph_public, 1, fr->counter, aad,
                      fr->ciphertext),
            vec("a"));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.open(f.receiver, f.at_receiver, f.edge, fr->eph_public, 1, fr->counter, aad,
                     fr->ciphertext)
                .error(),
            CryptoError::replayed(0));

  // Many genuine senders (restarts) stay bounded.
  for (size_t i = 0; i < FrameOpenerSet::kMaxOpeners + 5; ++i) {
    auto s = FrameSealer::create(f.sender, f.at_sender, f.edge);
    auto x = s->seal(0, aad, vec("b"));
    ASSERT_TRUE(set.open(f.receiver, f.at_receiver, f.edge, x->eph_public, 0, x->counter, aad,
                         x->ciphertext));
  }
  EXPECT_EQ(set.size(), FrameOpenerSet::kMaxOpeners);
}

TEST(ClientBox, BothEndsShareTheBoxKey) {
  const Keypair node = Keypair::generate(), client = Keypair::generate();
  auto at_node = ClientBox::create(node, client.public_key);
  ASSERT_TRUE(at_node);
  const SealedBox b = at_node->seal(vec("result"));
  EXPECT_EQ(b.box.size(), 6u + 16u);
  // The client opens it as an ordinary box from the node.
  EXPECT_EQ(*open(client, node.public_key, b.nonce, b.box), vec("result"));
  auto at_client = ClientBox::create(client, node.public_key);
  EXPECT_EQ(*at_client->open(b.nonce, b.box), vec("result"));
  EXPECT_NE(at_node->seal(vec("result")).nonce, b.nonce);
}

// Known answers computed with a second implementation (Node's X25519, HKDF
// and ChaCha20-Poly1305; testdata/session_vectors.js).
std::expected<void, std::string> fill_with(std::span<uint8_t> out, void* byte) {
  std::fill(out.begin(), out.end(), *static_cast<uint8_t*>(byte));
  return {};
}

HandshakeEphemeral ephemeral_of(uint8_t byte) {
  platform::set_random_source_for_testing(&fill_with, &byte);
  HandshakeEphemeral e = HandshakeEphemeral::generate();
  platform::set_random_source_for_testing(nullptr, nullptr);
  return e;
}

std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return a;
}

TEST(SessionVectors, TensorHandshakeKnownAnswer) {
  const Keypair a = Keypair::from_secret_bytes(filled(0x11));
  const Keypair b = Keypair::from_secret_bytes(filled(0x22));
  HandshakeEphemeral ea = ephemeral_of(0x33), eb = ephemeral_of(0x44);
  const X25519Public ea_pub = ea.public_key, eb_pub = eb.public_key;
  std::vector<uint8_t> ctx(16, 0x55);
  for (int i = 0; i < 8; ++i) ctx.push_back(i == 0 ? 7 : 0);
  TensorSession at_a = std::move(ea).complete(a, b.public_key, eb_pub, ctx);
  TensorSession at_b = std::move(eb).complete(b, a.public_key, ea_pub, ctx);
  EXPECT_EQ(at_a.send_key,
            hexa<32>("8b694d614f110bda6be76693e98a4686c8cc2bd2b4987de2f6422e916c2893a1"));
  EXPECT_EQ(at_a.recv_key,
            hexa<32>("fadbad2fbc568721547a690adca8118511d543dc592ddfcc242296b08b968104"));
  EXPECT_EQ(at_b.recv_key, at_a.send_key);
  EXPECT_EQ(at_b.send_key, at_a.recv_key);
  EXPECT_EQ(at_a.seal(vec("aad"), vec("tensor"))->ciphertext,
            hexv("514cf1dcc751d6c884c90786137cb46be1b5b7a307a9"));
}

TEST(SessionVectors, ServeEdgeKnownAnswer) {
  const Keypair s = Keypair::from_secret_bytes(filled(0x11));
  const Keypair r = Keypair::from_secret_bytes(filled(0x22));
  const FrameEdge edge{
      protocol::JobId::from_bytes({0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77,
                                   0x77, 0x77, 0x77, 0x77, 0x77}),
      9, 1, 2};
  uint8_t e = 0x66;
  platform::set_random_source_for_testing(&fill_with, &e);
  auto sealer = FrameSealer::create(s, *StaticShared::create(s, r.public_key), edge);
  platform::set_random_source_for_testing(nullptr, nullptr);
  ASSERT_TRUE(sealer);
  auto f = sealer->seal(4, vec("r"), vec("tokens"));
  EXPECT_EQ(f->ciphertext, hexv("556b5556d99796afff3028898e3fe62415f7ae371e71"));
  const auto key = derive_key(
      [&] {
        std::array<uint8_t, 32> dh1;
        x25519(filled(0x66), r.public_key, dh1);
        return dh1;
      }(),
      StaticShared::create(s, r.public_key)->shared, s.public_key, r.public_key,
      sealer->eph_public(), edge.bytes());
  EXPECT_EQ(key, hexa<32>("df85b9c82e6bd10e0c2a7e8f7dc183a0dd3c607f257dcbef088099fa77d49046"));
  auto opener = FrameOpener::create(r, *StaticShared::create(r, s.public_key), edge, f->eph_public);
  EXPECT_EQ(*opener->open(4, 0, vec("r"), f->ciphertext), vec("tokens"));
}

}  // namespace
}  // namespace quorvane::crypto
