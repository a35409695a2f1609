// The membership file "registry/membership.json": every remembered node as a
// pretty-printed JSON array of NodeRecord objects, so nodes are recognised
// across restarts. The flush writes `Registry::snapshot()`; the boot load
// reads it and hands the records to `Registry::merge_known`.
//
//   auto bytes = membership_bytes(reg.snapshot());     // whole file
//   auto recs = parse_membership(bytes);               // or a ParseFailure
//   auto r = co_await read_membership(store, gate, now);   // through read_registry
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "coordinator/persist/persisted_record.h"
#include "coordinator/registry/registered_node.h"
#include "store/store.h"

namespace quorvane::coordinator {

inline constexpr std::string_view kMembershipUri = "registry/membership.json";
inline constexpr std::string_view kMembershipRegistry = "membership";

// The file's bytes: a JSON array, two-space indentation. Absent optional
// values are null, except the offer's "payout_account", "owner_proof",
// "available_until", "rollout_pubkey", "peer_transport", "serving_budgets",
// "physical_memory_bytes" and "app_attest", which are left out, and an empty
// "serving_artifacts", which is left out too.
std::vector<uint8_t> membership_bytes(const std::vector<NodeRecord>& records);

// Reads the file's bytes; a left-out key reads as absent (or empty).
std::expected<std::vector<NodeRecord>, ParseFailure> parse_membership(
    std::span<const uint8_t> bytes);

// Reads the file through the registry reader: the records, absent (no file,
// or a copy set aside), or the error that closed `gate`. The caller merges
// the records under the state lock and then calls mark_merged.
boost::asio::awaitable<std::expected<std::optional<std::vector<NodeRecord>>, RegistryReadError>>
read_membership(store::Store& store, RegistryReadGate& gate, uint64_t now_secs);

// Writes the file whole, unless the gate is closed (the stored copy could
// not be read, so it is not overwritten).
boost::asio::awaitable<std::expected<void, std::string>> write_membership(
    store::Store& store, const RegistryReadGate& gate, const std::vector<NodeRecord>& records);

}  // namespace quorvane::coordinator
