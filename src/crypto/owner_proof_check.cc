#include "crypto/owner_proof_check.h"

#include <spdlog/spdlog.h>

#include "crypto/client_vep413.h"

namespace quorvane::crypto {

std::string failure_kind(const ChainError& e) {
  return e.kind == ChainError::Kind::kNoVerdict ? e.text : std::string("other");
}

std::expected<bool, ChainError> chain_full_access(const AccountKeys& keys,
                                                  const protocol::VyreAccountId& account,
                                                  std::span<const uint8_t, 32> key) {
  return keys.has_full_access_key(account, key);
}

std::expected<bool, ChainError> key_controls(const AccountKeys& keys,
                                             const protocol::VyreAccountId& account,
                                             std::span<const uint8_t, 32> key) {
  auto full = keys.has_full_access_key(account, key);
  if (!full || *full) return full;
  if (!account.is_implicit_for(key)) return false;
  auto exists = keys.account_exists(account);
  if (!exists) return std::unexpected(std::move(exists.error()));
  return !*exists;
}

OwnerProofChecker::OwnerProofChecker(std::string recipient,
                                     std::shared_ptr<const AccountKeys> keys)
    : recipient_(std::move(recipient)), keys_(std::move(keys)) {}

OwnerProofOutcome OwnerProofChecker::verify_signed_owner(
    std::string_view statement, std::span<const uint8_t, 32> nonce,
    const protocol::NodeOwnerProof& proof) const {
  auto account = protocol::VyreAccountId::create(proof.account_id);
  auto key = parse_ed25519_key_text(proof.public_key);
  if (!account || !key || proof.signature.size() != 64) return OwnerAnonymous{};
  std::array<uint8_t, 64> sig;
  std::copy(proof.signature.begin(), proof.signature.end(), sig.begin());
  if (!vep413::verify(*key, statement, nonce, recipient_, std::nullopt, sig)) {
    spdlog::info("owner-proof signature did not verify; node stays anonymous account={}",
                 proof.account_id);
    return OwnerAnonymous{};
  }
  if (!keys_) {
    spdlog::warn(
        "owner proof ignored: no account key verifier configured (start the coordinator with "
        "--vyre-*) account={}",
        proof.account_id);
    return OwnerAnonymous{};
  }
  auto controls = key_controls(*keys_, *account, *key);
  if (!controls) {
    spdlog::info(
        "owner-proof account-key lookup unavailable; owner unproven for now account={} "
        "error_kind={}",
        proof.account_id, failure_kind(controls.error()));
    return OwnerUnproven{};
  }
  if (!*controls) {
    spdlog::info("owner-proof key not full-access on account; node stays anonymous account={}",
                 proof.account_id);
    return OwnerAnonymous{};
  }
  spdlog::info("node owner-account proof verified account={}", proof.account_id);
  return OwnerVerified{proof.account_id};
}

OwnerProofOutcome OwnerProofChecker::check_owner_proof(const protocol::NodeOwnerProof& proof,
                                                       std::span<const uint8_t, 32> nonce) const {
  return verify_signed_owner(kNodeOwnerStatement, nonce, proof);
}

std::optional<std::string> OwnerProofChecker::verify_owner_proof(
    const protocol::NodeOwnerProof& proof, std::span<const uint8_t, 32> nonce) const {
  auto outcome = check_owner_proof(proof, nonce);
  if (auto* v = std::get_if<OwnerVerified>(&outcome)) return std::move(v->account);
  return std::nullopt;
}

}  // namespace quorvane::crypto
