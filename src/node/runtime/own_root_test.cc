#include "node/runtime/own_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "node/transport/coordinator_script.h"

namespace quorvane::node {
namespace {

namespace asio = boost::asio;
namespace msg = protocol::msg;
using testing::drive;

class FakeAttestor final : public NodeAttestor {
 public:
  explicit FakeAttestor(bool device) : device_(device) {}
  bool has_device_key() const override { return device_; }
  protocol::SignedAttestation attest(const std::array<uint8_t, 32>& nonce) const override {
    protocol::SignedAttestation a;
    a.binary_hash = "hash";
    a.report.assign(nonce.begin(), nonce.end());
    return a;
  }

 private:
  bool device_;
};

struct Made {
  std::atomic<int> count{0};
  std::string hash;
  protocol::SpkiFingerprint spki;
};

OwnRoot::MakeAttestor maker(Made& made, bool device) {
  return [&made, device](const std::string& hash, const std::optional<AttestationMode>&,
                         const protocol::SpkiFingerprint& spki) {
    ++made.count;
    made.hash = hash;
    made.spki = spki;
    return std::make_shared<FakeAttestor>(device);
  };
}

TEST(OwnRoot, AttestorIsMadeOnceForEveryCaller) {
  Made made;
  std::array<uint8_t, 32> x{};
  x.fill(3);
  OwnRoot root("abc", AttestationMode{}, x, maker(made, false));
  std::vector<std::thread> ts;
  std::vector<std::shared_ptr<const NodeAttestor>> got(8);
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = root.attestor(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(made.count, 1);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(made.hash, "abc");
  // The fingerprint is SHA-256 over the 32 key bytes.
  EXPECT_EQ(made.spki, root.spki());
  EXPECT_NE(root.spki(), protocol::SpkiFingerprint{});
}

class OwnRootLink : public ::testing::Test {
 protected:
  asio::io_context ioc;
  testing::ScriptedCoordinator coord{ioc};
  asio::thread_pool pool{1};
};

TEST_F(OwnRootLink, ADeviceKeyAnswersReattestation) {
  auto t = coord.connect({.blocking = pool.get_executor()});
  ASSERT_TRUE(t);
  Made made;
  OwnRoot root("abc", std::nullopt, {}, maker(made, true));
  auto offer = root.offer_attestation(*t);
  EXPECT_EQ(offer.report, std::vector<uint8_t>(32, 0));
  protocol::AttestChallenge c;
  c.nonce.fill(9);
  coord.send(msg::AttestChallenge{c});
  ASSERT_TRUE(drive(ioc, [&] { return coord.received.size() == 1; }));
  pool.join();
  auto* r = std::get_if<msg::AttestResponse>(&coord.received[0]);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(made.count, 1);
}

TEST_F(OwnRootLink, TheStubAnswersNoChallenge) {
  auto t = coord.connect({.blocking = pool.get_executor()});
  ASSERT_TRUE(t);
  Made made;
  OwnRoot root("abc", std::nullopt, {}, maker(made, false));
  root.offer_attestation(*t);
  protocol::AttestChallenge c;
  coord.send(msg::AttestChallenge{c});
  drive(
      ioc, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_TRUE(coord.received.empty());
  pool.join();
}

}  // namespace
}  // namespace quorvane::node
