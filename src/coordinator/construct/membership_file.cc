#include "coordinator/construct/membership_file.h"

#include <nlohmann/json.hpp>

namespace quorvane::coordinator {

std::expected<std::vector<uint8_t>, std::string> membership_file_bytes(
    const std::vector<KnownNode>& nodes) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& n : nodes) {
    auto j = nlohmann::json::parse(n.record_json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      return std::unexpected("the record of node " + n.node_id.to_string() +
                             " is not a JSON object");
    }
    arr.push_back(std::move(j));
  }
  std::string text = arr.dump(2);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::expected<std::vector<KnownNode>, ParseFailure> parse_membership_file(
    std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    return std::unexpected(ParseFailure{UnparsableReason::kSyntax, "the file is not JSON"});
  }
  if (!j.is_array()) {
    return std::unexpected(ParseFailure{UnparsableReason::kData, "the file is not a JSON array"});
  }
  std::vector<KnownNode> out;
  for (size_t i = 0; i < j.size(); ++i) {
    const auto& rec = j[i];
    auto bad = [&](std::string_view why) {
      return std::unexpected(ParseFailure{UnparsableReason::kData,
                                          "record " + std::to_string(i) + ": " + std::string(why)});
    };
    if (!rec.is_object()) return bad("not an object");
    auto offer = rec.find("offer");
    if (offer == rec.end() || !offer->is_object()) return bad("missing field `offer`");
    auto id = offer->find("node_id");
    if (id == offer->end() || !id->is_string()) return bad("missing field `node_id`");
    auto node = protocol::NodeId::parse(id->get<std::string>());
    if (!node) return bad(node.error());
    KnownNode k{*node, std::nullopt, rec.dump()};
    if (auto owner = rec.find("owner_account"); owner != rec.end() && !owner->is_null()) {
      if (!owner->is_string()) return bad("`owner_account` is not text");
      k.owner_account = owner->get<std::string>();
    }
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace quorvane::coordinator
