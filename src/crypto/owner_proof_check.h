// Owner proofs: an account proves that it owns a node, or that it is the one
// publishing a model or an environment, by signing a fixed statement with a
// key of the account (a VEP-413 signed message bound to a 32-byte nonce the
// calling protocol chooses). The chain then says whether the key belongs to
// the account.
//
//   OwnerProofChecker checker(recipient, keys);        // keys may be null
//   auto outcome = checker.check_owner_proof(offer.owner_proof, nonce);
//   if (auto* v = std::get_if<OwnerVerified>(&outcome)) bind(v->account);
//
// The outcome has three values: verified; anonymous (the proof does not
// hold, or nothing can check it); unproven (the signature holds but the
// chain gave no answer, so the owner is read again later). A chain outage
// never makes a provable owner anonymous.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/account_id.h"
#include "protocol/join_offer.h"

namespace quorvane::crypto {

inline constexpr std::string_view kNodeOwnerStatement = "Bind this QuorVane node to my account";

// A chain read that gave no answer.
struct ChainError {
  enum class Kind : uint8_t {
    kNoVerdict,  // the read failed: time-out, unreadable reply, HTTP status
    kRpc,        // the look-up itself failed
    kOther,
  };
  Kind kind = Kind::kOther;
  // For kNoVerdict the read-failure text ("timeout", "parse",
  // "unexpected_reply", "http_status=503"); otherwise a description.
  std::string text;
};

// A short text for logs: the read-failure text of kNoVerdict, else "other".
std::string failure_kind(const ChainError& e);

// The chain's answers about an account's keys.
class AccountKeys {
 public:
  virtual ~AccountKeys() = default;
  virtual std::expected<bool, ChainError> has_full_access_key(
      const protocol::VyreAccountId& account, std::span<const uint8_t, 32> key) const = 0;
  virtual std::expected<bool, ChainError> account_exists(
      const protocol::VyreAccountId& account) const = 0;
};

// Whether `key` is a full-access key of `account`.
std::expected<bool, ChainError> chain_full_access(const AccountKeys& keys,
                                                  const protocol::VyreAccountId& account,
                                                  std::span<const uint8_t, 32> key);

// Whether `key` controls `account`: a full-access key of it, or the key of
// the account's own implicit name (the key's 64 lower-case hex digits) while
// that account does not exist on the chain yet.
std::expected<bool, ChainError> key_controls(const AccountKeys& keys,
                                             const protocol::VyreAccountId& account,
                                             std::span<const uint8_t, 32> key);

struct OwnerVerified {
  std::string account;
  bool operator==(const OwnerVerified&) const = default;
};
struct OwnerAnonymous {
  bool operator==(const OwnerAnonymous&) const = default;
};
struct OwnerUnproven {
  bool operator==(const OwnerUnproven&) const = default;
};
using OwnerProofOutcome = std::variant<OwnerVerified, OwnerAnonymous, OwnerUnproven>;

class OwnerProofChecker {
 public:
  // `recipient` is the login recipient ("quorvane-coordinator" unless
  // configured); without `keys` no proof can be verified.
  OwnerProofChecker(std::string recipient, std::shared_ptr<const AccountKeys> keys);

  // In order: a malformed proof (account name, key text, 64-byte signature)
  // is anonymous without a log line; a signature that does not verify over
  // the statement, nonce and recipient is anonymous; with no chain verifier
  // anonymous (logged as a warning); then the chain decides: verified,
  // anonymous, or unproven on a chain error.
  OwnerProofOutcome verify_signed_owner(std::string_view statement,
                                        std::span<const uint8_t, 32> nonce,
                                        const protocol::NodeOwnerProof& proof) const;
  // verify_signed_owner with the node-ownership statement.
  OwnerProofOutcome check_owner_proof(const protocol::NodeOwnerProof& proof,
                                      std::span<const uint8_t, 32> nonce) const;
  // The account when verified; nothing when anonymous or unproven.
  std::optional<std::string> verify_owner_proof(const protocol::NodeOwnerProof& proof,
                                                std::span<const uint8_t, 32> nonce) const;

 private:
  std::string recipient_;
  std::shared_ptr<const AccountKeys> keys_;
};

}  // namespace quorvane::crypto
