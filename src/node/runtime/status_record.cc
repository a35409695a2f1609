#include "node/runtime/status_record.h"

#include "wire/wire.h"

namespace quorvane::node {

std::string cut_utf8(std::string text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  // Step back over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

NodeStatusSnapshot NodeStatusSnapshot::initial(std::string coordinator_url,
                                               std::string identity_pubkey_hex, std::string chip,
                                               std::optional<std::string> city,
                                               uint64_t free_mem_bytes) {
  NodeStatusSnapshot s;
  s.coordinator_url = cut_utf8(std::move(coordinator_url), kMaxStatusText);
  s.identity_pubkey_hex = cut_utf8(std::move(identity_pubkey_hex), kMaxStatusText);
  s.chip = cut_utf8(std::move(chip), kMaxStatusText);
  if (city) s.city = cut_utf8(std::move(*city), kMaxStatusText);
  s.free_mem_bytes = free_mem_bytes;
  return s;
}

std::string status_line(const NodeStatusSnapshot& s) {
  std::string out;
  out.reserve(128);
  out = wire::to_json(s);
  out += '\n';
  return out;
}

}  // namespace quorvane::node
