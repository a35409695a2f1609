#include "crypto/owner_proof_check.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <set>
#include <sstream>

#include "base/hex.h"
#include "crypto/client_vep413.h"
#include "crypto/ed25519.h"
#include "protocol/publish_preimage.h"

namespace quorvane::crypto {
namespace {

constexpr std::string_view kRecipient = "quorvane-coordinator";

// An in-memory chain: full-access keys per account, and accounts that exist.
class TableKeys : public AccountKeys {
 public:
  std::map<std::string, std::set<std::string>> full_access;  // account -> key hex
  std::set<std::string> existing;
  std::optional<ChainError> outage;

  std::expected<bool, ChainError> has_full_access_key(const protocol::VyreAccountId& account,
                                                      std::span<const uint8_t, 32> key) const override {
    if (outage) return std::unexpected(*outage);
    auto it = full_access.find(account.to_string());
    return it != full_access.end() && it->second.contains(hex_encode(key));
  }
  std::expected<bool, ChainError> account_exists(
      const protocol::VyreAccountId& account) const override {
    if (outage) return std::unexpected(*outage);
    return existing.contains(account.to_string()) || full_access.contains(account.to_string());
  }
};

// Captures what the checker logs.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

struct Signer {
  std::array<uint8_t, 32> seed{};
  explicit Signer(uint8_t b) { seed.fill(b); }
  std::array<uint8_t, 32> key() const { return ed25519_public(seed); }
  protocol::NodeOwnerProof prove(std::string account, std::string_view statement,
                                 const std::array<uint8_t, 32>& nonce) const {
    const auto digest = vep413::signing_digest(statement, nonce, kRecipient);
    const auto sig = sign_ed25519(seed, digest);
    return {std::move(account), ed25519_key_text(key()),
            std::vector<uint8_t>(sig.begin(), sig.end())};
  }
};

std::array<uint8_t, 32> nonce_of(uint8_t b) {
  std::array<uint8_t, 32> n;
  n.fill(b);
  return n;
}

TEST(OwnerProofCheck, OutcomesInTheirOrder) {
  const Signer alice(1);
  const auto nonce = nonce_of(7);
  auto keys = std::make_shared<TableKeys>();
  keys->full_access["alice.vyre"] = {hex_encode(alice.key())};
  keys->existing.insert("bob.vyre");
  const OwnerProofChecker checker(std::string(kRecipient), keys);
  const std::string implicit = hex_encode(alice.key());

  auto good = alice.prove("alice.vyre", kNodeOwnerStatement, nonce);
  auto short_sig = good;
  short_sig.signature.pop_back();
  auto long_sig = good;
  long_sig.signature.push_back(0);
  auto bad_account = alice.prove("Alice.vyre", kNodeOwnerStatement, nonce);
  auto bad_key = good;
  bad_key.public_key = "ed25519:0OIl";
  auto other_nonce = alice.prove("alice.vyre", kNodeOwnerStatement, nonce_of(8));
  auto publication = alice.prove("alice.vyre", protocol::kPublishModelProofMessage, nonce);
  auto not_owner = alice.prove("bob.vyre", kNodeOwnerStatement, nonce);
  auto new_implicit = alice.prove(implicit, kNodeOwnerStatement, nonce);

  struct Case {
    const char* name;
    protocol::NodeOwnerProof proof;
    OwnerProofOutcome outcome;
    std::string log;  // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"verified", good, OwnerVerified{"alice.vyre"},
       "info node owner-account proof verified account=alice.vyre"},
      {"63-byte signature", short_sig, OwnerAnonymous{}, ""},
      {"65-byte signature", long_sig, OwnerAnonymous{}, ""},
      {"invalid account name", bad_account, OwnerAnonymous{}, ""},
      {"unparsable key", bad_key, OwnerAnonymous{}, ""},
      {"signed over another nonce", other_nonce, OwnerAnonymous{},
       "info owner-proof signature did not verify; node stays anonymous account=alice.vyre"},
      {"signed the publication statement", publication, OwnerAnonymous{},
       "info owner-proof signature did not verify; node stays anonymous account=alice.vyre"},
      {"key not on the account", not_owner, OwnerAnonymous{},
       "info owner-proof key not full-access on account; node stays anonymous account=bob.vyre"},
      {"implicit account not yet on chain", new_implicit, OwnerVerified{implicit},
       "info node owner-account proof verified account=" + implicit},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(checker.check_owner_proof(c.proof, nonce), c.outcome) << c.name;
    if (c.log.empty()) {
      EXPECT_EQ(log.text(), "") << c.name;
    } else {
      EXPECT_EQ(log.text(), c.log + "\n") << c.name;
    }
  }

  // The publication statement verifies where it was signed for.
  EXPECT_EQ(checker.verify_signed_owner(protocol::kPublishModelProofMessage, nonce, publication),
            OwnerProofOutcome{OwnerVerified{"alice.vyre"}});
  // Once the implicit account exists, only a full-access key controls it.
  keys->existing.insert(implicit);
  EXPECT_EQ(checker.check_owner_proof(new_implicit, nonce), OwnerProofOutcome{OwnerAnonymous{}});
}

TEST(OwnerProofCheck, ChainOutageLeavesTheOwnerUnproven) {
  const Signer alice(1);
  const auto nonce = nonce_of(7);
  auto keys = std::make_shared<TableKeys>();
  keys->outage = ChainError{ChainError::Kind::kNoVerdict, "timeout"};
  const OwnerProofChecker checker(std::string(kRecipient), keys);
  const auto proof = alice.prove("alice.vyre", kNodeOwnerStatement, nonce);
  {
    LogCapture log;
    EXPECT_EQ(checker.check_owner_proof(proof, nonce), OwnerProofOutcome{OwnerUnproven{}});
    EXPECT_EQ(log.text(),
              "info owner-proof account-key lookup unavailable; owner unproven for now "
              "account=alice.vyre error_kind=timeout\n");
  }
  EXPECT_EQ(checker.verify_owner_proof(proof, nonce), std::nullopt);
  keys->outage = ChainError{ChainError::Kind::kRpc, "key lookup task ended"};
  LogCapture log;
  EXPECT_EQ(checker.check_owner_proof(proof, nonce), OwnerProofOutcome{OwnerUnproven{}});
  EXPECT_NE(log.text().find("error_kind=other"), std::string::npos) << log.text();
}

TEST(OwnerProofCheck, NoVerifierMeansAnonymousWithAWarning) {
  const Signer alice(1);
  const auto nonce = nonce_of(7);
  const OwnerProofChecker checker(std::string(kRecipient), nullptr);
  LogCapture log;
  EXPECT_EQ(checker.check_owner_proof(alice.prove("alice.vyre", kNodeOwnerStatement, nonce), nonce),
            OwnerProofOutcome{OwnerAnonymous{}});
  EXPECT_EQ(log.text(),
            "warning owner proof ignored: no account key verifier configured (start the "
            "coordinator with --vyre-*) account=alice.vyre\n");
}

TEST(OwnerProofCheck, FailureKindTexts) {
  EXPECT_EQ(failure_kind({ChainError::Kind::kNoVerdict, "http_status=503"}), "http_status=503");
  EXPECT_EQ(failure_kind({ChainError::Kind::kNoVerdict, "parse"}), "parse");
  EXPECT_EQ(failure_kind({ChainError::Kind::kRpc, "key lookup task ended"}), "other");
}

}  // namespace
}  // namespace quorvane::crypto
