// The compact JSON that report keys sign: members in a fixed order, no white
// space, byte strings as arrays of decimal integers, and one exact string
// escaping (quote and backslash; \b \t \n \f \r; other bytes below 0x20 as
// \u00xx in lower case; every other byte, the slash and non-ASCII included,
// as it is). Signers and verifiers both rebuild these bytes from parsed
// values, never from received text.
//
//   CanonicalJson j;
//   j.begin_object();
//   j.key("binary_hash"); j.string(hash);
//   j.key("device_id"); j.bytes(device_id);
//   j.end_object();
//   std::vector<uint8_t> signed_bytes = j.take();
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorvane::attestation {

class CanonicalJson {
 public:
  void begin_object();
  void end_object();
  // Writes the key (with a separating comma when needed) and its colon.
  void key(std::string_view k);
  void string(std::string_view s);
  void bytes(std::span<const uint8_t> b);
  void boolean(bool v);
  void u64(uint64_t v);
  void null();
  void begin_array();
  void end_array();
  // Before an array element.
  void element();

  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  std::vector<uint8_t> out_;
  std::vector<bool> first_;
};

}  // namespace quorvane::attestation
