#include "coordinator/registry/membership.h"

#include <nlohmann/json.hpp>

#include "wire/wire.h"

namespace quorvane::coordinator {

namespace {

// Offer keys the file leaves out when they hold nothing.
constexpr std::string_view kLeftOutWhenAbsent[] = {
    "payout_account", "owner_proof",     "available_until",       "rollout_pubkey",
    "peer_transport", "serving_budgets", "physical_memory_bytes", "app_attest"};

}  // namespace

std::vector<uint8_t> membership_bytes(const std::vector<NodeRecord>& records) {
  auto doc = nlohmann::ordered_json::array();
  for (const auto& r : records) {
    auto rec = nlohmann::ordered_json::parse(wire::to_json(r));
    auto& offer = rec["offer"];
    for (auto key : kLeftOutWhenAbsent) {
      auto it = offer.find(std::string(key));
      if (it != offer.end() && it->is_null()) offer.erase(it);
    }
    if (auto it = offer.find("serving_artifacts"); it != offer.end() && it->empty()) {
      offer.erase(it);
    }
    doc.push_back(std::move(rec));
  }
  std::string text = doc.dump(2);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::expected<std::vector<NodeRecord>, ParseFailure> parse_membership(
    std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto parsed = wire::from_json<std::vector<NodeRecord>>(text);
  if (!parsed) return std::unexpected(ParseFailure::of(parsed.error()));
  return std::move(*parsed);
}

boost::asio::awaitable<std::expected<std::optional<std::vector<NodeRecord>>, RegistryReadError>>
read_membership(store::Store& store, RegistryReadGate& gate, uint64_t now_secs) {
  co_return co_await read_registry<std::vector<NodeRecord>>(
      std::string(kMembershipRegistry), std::string(kMembershipUri), gate, now_secs, store,
      [](std::span<const uint8_t> b) { return parse_membership(b); });
}

boost::asio::awaitable<std::expected<void, std::string>> write_membership(
    store::Store& store, const RegistryReadGate& gate, const std::vector<NodeRecord>& records) {
  if (auto ok = gate.check_writable(kMembershipUri); !ok) {
    co_return std::unexpected(ok.error().message());
  }
  auto bytes = membership_bytes(records);
  auto put = co_await store.put(std::string(kMembershipUri), bytes);
  if (!put) co_return std::unexpected(put.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace quorvane::coordinator
