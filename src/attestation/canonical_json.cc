#include "attestation/canonical_json.h"

#include <string>

namespace quorvane::attestation {

void CanonicalJson::begin_object() {
  out_.push_back('{');
  first_.push_back(true);
}
void CanonicalJson::end_object() {
  out_.push_back('}');
  first_.pop_back();
}
void CanonicalJson::begin_array() {
  out_.push_back('[');
  first_.push_back(true);
}
void CanonicalJson::end_array() {
  out_.push_back(']');
  first_.pop_back();
}
void CanonicalJson::element() {
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}
void CanonicalJson::key(std::string_view k) {
  element();
  string(k);
  out_.push_back(':');
}

void CanonicalJson::string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"':
        raw("\\\"");
        break;
      case '\\':
        raw("\\\\");
        break;
      case 0x08:
        raw("\\b");
        break;
      case 0x09:
        raw("\\t");
        break;
      case 0x0A:
        raw("\\n");
        break;
      case 0x0C:
        raw("\\f");
        break;
      case 0x0D:
        raw("\\r");
        break;
      default:
        if (c < 0x20) {
          raw("\\u00");
          out_.push_back(static_cast<uint8_t>(kHex[c >> 4]));
          out_.push_back(static_cast<uint8_t>(kHex[c & 0xF]));
        } else {
          out_.push_back(c);
        }
    }
  }
  out_.push_back('"');
}

void CanonicalJson::bytes(std::span<const uint8_t> b) {
  out_.push_back('[');
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out_.push_back(',');
    raw(std::to_string(b[i]));
  }
  out_.push_back(']');
}

void CanonicalJson::boolean(bool v) { raw(v ? "true" : "false"); }
void CanonicalJson::u64(uint64_t v) { raw(std::to_string(v)); }
void CanonicalJson::null() { raw("null"); }

}  // namespace quorvane::attestation
