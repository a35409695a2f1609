#include "protocol/canonical_json.h"

#include <algorithm>

namespace quorvane::protocol {
namespace {

bool read_value(wire::JsonReader& r, JsonValue& out) {
  switch (r.peek()) {
    case wire::JsonType::kNull:
      out.kind = JsonValue::Kind::kNull;
      return r.null();
    case wire::JsonType::kBool:
      out.kind = JsonValue::Kind::kBool;
      return r.boolean(out.boolean);
    case wire::JsonType::kNumber:
      out.kind = JsonValue::Kind::kNumber;
      return r.number(out.number);
    case wire::JsonType::kString:
      out.kind = JsonValue::Kind::kString;
      return r.string(out.string);
    case wire::JsonType::kArray: {
      out.kind = JsonValue::Kind::kArray;
      if (!r.begin_array()) return false;
      bool more;
      while (r.next_element(more) && more) {
        out.items.emplace_back();
        if (!read_value(r, out.items.back())) return false;
      }
      return !r.failed();
    }
    case wire::JsonType::kObject: {
      out.kind = JsonValue::Kind::kObject;
      if (!r.begin_object()) return false;
      std::string key;
      bool more;
      while (r.next_key(key, more) && more) {
        out.members.push_back(JsonMember{key, {}});
        if (!read_value(r, out.members.back().value)) return false;
      }
      return !r.failed();
    }
    default:
      // Lets the reader name what it found (end of input, a bad token).
      return r.skip_value() && r.fail(wire::ErrorKind::kSyntax, "expected value");
  }
}

void write(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::kNull:
      out += "null";
      return;
    case JsonValue::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case JsonValue::Kind::kNumber:
      switch (v.number.kind) {
        case wire::JsonNumber::kUnsigned:
          out += std::to_string(v.number.u);
          return;
        case wire::JsonNumber::kSigned:
          out += std::to_string(v.number.i);
          return;
        case wire::JsonNumber::kFloat:
          wire::append_f64(out, v.number.f);
          return;
      }
      return;
    case JsonValue::Kind::kString:
      wire::append_json_string(out, v.string);
      return;
    case JsonValue::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write(out, v.items[i]);
      }
      out += ']';
      return;
    case JsonValue::Kind::kObject:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        wire::append_json_string(out, v.members[i].key);
        out += ':';
        write(out, v.members[i].value);
      }
      out += '}';
      return;
  }
}

}  // namespace

std::expected<JsonValue, wire::Error> parse_json_value(std::string_view text) {
  wire::JsonReader r(text);
  JsonValue v;
  if (!read_value(r, v) || !r.finish()) return std::unexpected(r.take_error());
  return v;
}

JsonValue canonicalize_json(const JsonValue& v) {
  JsonValue out = v;
  for (JsonValue& item : out.items) item = canonicalize_json(item);
  for (JsonMember& m : out.members) m.value = canonicalize_json(m.value);
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values, as the canonical form requires.
  std::stable_sort(out.members.begin(), out.members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
  // A key given twice keeps its last value, as a map would; the canonical
  // text of such an object therefore never equals its source text.
  std::vector<JsonMember> unique;
  for (JsonMember& m : out.members) {
    if (!unique.empty() && unique.back().key == m.key) {
      unique.back() = std::move(m);
    } else {
      unique.push_back(std::move(m));
    }
  }
  out.members = std::move(unique);
  return out;
}

std::string compact_json(const JsonValue& v) {
  std::string out;
  write(out, v);
  return out;
}

std::optional<std::string> canonical_json_text(std::string_view text) {
  auto v = parse_json_value(text);
  if (!v) return std::nullopt;
  return compact_json(canonicalize_json(*v));
}

}  // namespace quorvane::protocol
