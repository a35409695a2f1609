// The membership file "registry/membership.json": a pretty JSON array of the
// node registry's remembered node records. The coordinator reads from each
// record only what the revocation test needs (the offer's node id and the
// owner account) and keeps the record's text whole for the registry.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "coordinator/construct/seams.h"
#include "coordinator/persist/persisted_record.h"

namespace quorvane::coordinator {

inline constexpr std::string_view kMembershipKey = "registry/membership.json";

// The file's bytes: the records as one pretty array (two-space indentation);
// an error when a record is not a JSON object.
std::expected<std::vector<uint8_t>, std::string> membership_file_bytes(
    const std::vector<KnownNode>& nodes);

// The file's records, in file order. Each must be an object whose "offer"
// holds a "node_id" UUID; "owner_account" is text or null/absent.
std::expected<std::vector<KnownNode>, ParseFailure> parse_membership_file(
    std::span<const uint8_t> bytes);

}  // namespace quorvane::coordinator
