#include "wire/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "wire/binary.h"

namespace quorvane::wire {

namespace {

// Lays out shortest round-trip digits the way the system's writer does:
// plain decimals within a window, exponent form outside it.
template <class F>
void append_float(std::string& out, F v, int max_plain, int min_frac) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= max_plain) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out += '.';
    out.append(digits, static_cast<size_t>(kk));
  } else if (kk > min_frac && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out.append(digits, 1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

}  // namespace

void append_f32(std::string& out, float v) { append_float(out, v, 13, -6); }
void append_f64(std::string& out, double v) { append_float(out, v, 16, -5); }
std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}
std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s, start, i - start);
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    start = i + 1;
  }
  out.append(s, start);
  out += '"';
}

// ---------------------------------------------------------------- writer

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.first) out_ += ',';
  top.first = false;
  if (pretty_) newline_indent();
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, true});
}

void JsonWriter::end_object() {
  bool empty = stack_.back().first;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, true});
}

void JsonWriter::end_array() {
  bool empty = stack_.back().first;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
}

void JsonWriter::key(std::string_view k) {
  before_value();
  if (finite_only_) last_key_.assign(k);
  append_json_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}
void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void JsonWriter::u64(uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void JsonWriter::i64(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void JsonWriter::non_finite(double v) {
  out_ += "null";
  if (!finite_only_ || failed_) return;
  failed_ = true;
  error_ = make_error(ErrorKind::kNonFinite,
                      msg::non_finite(std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf"), last_key_));
}
void JsonWriter::f32(float v) {
  before_value();
  if (!std::isfinite(v)) return non_finite(v);
  append_f32(out_, v);
}
void JsonWriter::f64(double v) {
  before_value();
  if (!std::isfinite(v)) return non_finite(v);
  append_f64(out_, v);
}
void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}
void JsonWriter::raw_value(std::string_view json) {
  before_value();
  out_ += json;
}

// ---------------------------------------------------------------- reader

namespace {
// Like the reference reader: 127 nested containers read, the 128th is refused.
constexpr int kMaxDepth = 128;
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
}  // namespace

bool JsonReader::fail_at(ErrorKind kind, std::string text, size_t offset) {
  if (failed_) return false;
  failed_ = true;
  error_.kind = kind;
  error_.text = std::move(text);
  // Line and column of the byte before `offset` (1-based), as counted by
  // the reader: the column is the number of bytes read on that line.
  size_t end = std::min(offset, s_.size());
  uint32_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.line = line;
  error_.column = static_cast<uint32_t>(end - line_start);
  std::string path;
  for (const auto& seg : path_) {
    if (seg.is_key) {
      if (!path.empty()) path += '.';
      path += seg.key;
    } else {
      path += fmt::format("[{}]", seg.index);
    }
  }
  error_.path = std::move(path);
  return false;
}

void JsonReader::push_key(std::string_view key) { path_.push_back({std::string(key), 0, true}); }
void JsonReader::push_index(size_t index) { path_.push_back({{}, index, false}); }
void JsonReader::pop_path() {
  if (!failed_ && !path_.empty()) path_.pop_back();
}

void JsonReader::skip_ws() {
  while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
}

bool JsonReader::eof_in(std::string_view what) {
  return fail_at(ErrorKind::kSyntax, fmt::format("EOF while parsing {}", what), s_.size());
}

JsonType JsonReader::peek() {
  if (failed_) return JsonType::kInvalid;
  skip_ws();
  if (pos_ >= s_.size()) return JsonType::kEnd;
  switch (s_[pos_]) {
    case 'n': return JsonType::kNull;
    case 't':
    case 'f': return JsonType::kBool;
    case '"': return JsonType::kString;
    case '[': return JsonType::kArray;
    case '{': return JsonType::kObject;
    default: {
      char c = s_[pos_];
      return c == '-' || (c >= '0' && c <= '9') ? JsonType::kNumber : JsonType::kInvalid;
    }
  }
}

bool JsonReader::expect_literal(std::string_view lit) {
  for (size_t i = 0; i < lit.size(); ++i) {
    if (pos_ + i >= s_.size()) return eof_in("a value");
    if (s_[pos_ + i] != lit[i]) {
      return fail_at(ErrorKind::kSyntax, "expected ident", pos_ + i + 1);
    }
  }
  pos_ += lit.size();
  last_end_ = pos_;
  return true;
}

bool JsonReader::null() {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= s_.size()) return eof_in("a value");
  if (s_[pos_] != 'n') return invalid_type("null");
  return expect_literal("null");
}

bool JsonReader::boolean(bool& v) {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= s_.size()) return eof_in("a value");
  if (s_[pos_] == 't') {
    v = true;
    return expect_literal("true");
  }
  if (s_[pos_] == 'f') {
    v = false;
    return expect_literal("false");
  }
  return invalid_type("a boolean");
}

bool JsonReader::number(JsonNumber& n) {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= s_.size()) return eof_in("a value");
  const size_t start = pos_;
  size_t i = pos_;
  bool neg = false;
  if (s_[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= s_.size()) return eof_in("a value");
  if (s_[i] < '0' || s_[i] > '9') return fail_at(ErrorKind::kSyntax, "invalid number", i + 1);
  if (s_[i] == '0' && i + 1 < s_.size() && s_[i + 1] >= '0' && s_[i + 1] <= '9') {
    return fail_at(ErrorKind::kSyntax, "invalid number", i + 2);
  }
  while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
  bool is_float = false;
  if (i < s_.size() && s_[i] == '.') {
    is_float = true;
    ++i;
    if (i >= s_.size()) return eof_in("a value");
    if (s_[i] < '0' || s_[i] > '9') return fail_at(ErrorKind::kSyntax, "invalid number", i + 1);
    while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
  }
  if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
    is_float = true;
    ++i;
    if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
    if (i >= s_.size()) return eof_in("a value");
    if (s_[i] < '0' || s_[i] > '9') return fail_at(ErrorKind::kSyntax, "invalid number", i + 1);
    while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
  }
  std::string_view text = s_.substr(start, i - start);
  pos_ = i;
  last_end_ = i;
  if (!is_float) {
    const char* b = text.data() + (neg ? 1 : 0);
    uint64_t u = 0;
    auto r = std::from_chars(b, text.data() + text.size(), u);
    if (r.ec == std::errc()) {
      if (!neg) {
        n.kind = JsonNumber::kUnsigned;
        n.u = u;
        return true;
      }
      if (u <= static_cast<uint64_t>(INT64_MAX) + 1) {
        n.kind = JsonNumber::kSigned;
        n.i = static_cast<int64_t>(0 - u);
        return true;
      }
    }
    // Too large for 64 bits: read as a float, like the reference reader.
  }
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    if (std::fabs(std::strtod(std::string(text).c_str(), nullptr)) > 1.0) {
      return fail_at(ErrorKind::kSyntax, "number out of range", i);
    }
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return fail_at(ErrorKind::kSyntax, "invalid number", i);
  }
  n.kind = JsonNumber::kFloat;
  n.f = d;
  return true;
}

namespace {
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

// Parses the string starting at pos_ (on the opening quote).
bool JsonReader::parse_string(std::string* out) {
  ++pos_;  // opening quote
  if (out) out->clear();
  size_t run = pos_;
  auto flush = [&](size_t end) {
    if (out) out->append(s_.data() + run, end - run);
  };
  while (true) {
    if (pos_ >= s_.size()) return eof_in("a string");
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      std::string_view raw = s_.substr(run, pos_ - run);
      if (!valid_utf8(raw)) return fail_at(ErrorKind::kSyntax, "invalid unicode code point", pos_);
      flush(pos_);
      ++pos_;
      last_end_ = pos_;
      return true;
    }
    if (c < 0x20) {
      return fail_at(ErrorKind::kSyntax,
                     "control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    std::string_view raw = s_.substr(run, pos_ - run);
    if (!valid_utf8(raw)) return fail_at(ErrorKind::kSyntax, "invalid unicode code point", pos_);
    flush(pos_);
    ++pos_;
    if (pos_ >= s_.size()) return eof_in("a string");
    char e = s_[pos_++];
    switch (e) {
      case '"': if (out) *out += '"'; break;
      case '\\': if (out) *out += '\\'; break;
      case '/': if (out) *out += '/'; break;
      case 'b': if (out) *out += '\b'; break;
      case 'f': if (out) *out += '\f'; break;
      case 'n': if (out) *out += '\n'; break;
      case 'r': if (out) *out += '\r'; break;
      case 't': if (out) *out += '\t'; break;
      case 'u': {
        auto read4 = [&](uint32_t& v) {
          v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= s_.size()) return eof_in("a string");
            int h = hex_val(s_[pos_]);
            if (h < 0) return fail_at(ErrorKind::kSyntax, "invalid escape", pos_ + 1);
            v = v * 16 + static_cast<uint32_t>(h);
            ++pos_;
          }
          return true;
        };
        uint32_t cp;
        if (!read4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail_at(ErrorKind::kSyntax, "lone leading surrogate in hex escape", pos_);
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
            return fail_at(ErrorKind::kSyntax, "unexpected end of hex escape", pos_ + 1);
          }
          pos_ += 2;
          uint32_t lo;
          if (!read4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) {
            return fail_at(ErrorKind::kSyntax, "lone leading surrogate in hex escape", pos_);
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out) append_utf8(*out, cp);
        break;
      }
      default:
        return fail_at(ErrorKind::kSyntax, "invalid escape", pos_);
    }
    run = pos_;
  }
}

bool JsonReader::string(std::string& out) {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= s_.size()) return eof_in("a value");
  if (s_[pos_] != '"') return invalid_type("a string");
  return parse_string(&out);
}

bool JsonReader::enter() {
  if (++depth_ >= kMaxDepth) return fail_at(ErrorKind::kSyntax, "recursion limit exceeded", pos_);
  return true;
}

bool JsonReader::begin_object() {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= s_.size()) return eof_in("a value");
  if (s_[pos_] != '{') return invalid_type("a map");
  ++pos_;
  first_.push_back(true);
  return enter();
}

bool JsonReader::next_key(std::string& key, bool& more) {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= s_.size()) return eof_in("an object");
  if (s_[pos_] == '}') {
    ++pos_;
    last_end_ = pos_;
    first_.pop_back();
    --depth_;
    more = false;
    return true;
  }
  if (!first_.back()) {
    if (s_[pos_] != ',') return syntax("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) return eof_in("an object");
    if (s_[pos_] == '}') return syntax("trailing comma");
  }
  first_.back() = false;
  if (s_[pos_] != '"') return syntax("key must be a string");
  if (!parse_string(&key)) return false;
  skip_ws();
  if (pos_ >= s_.size()) return eof_in("an object");
  if (s_[pos_] != ':') return syntax("expected `:`");
  ++pos_;
  skip_ws();
  if (pos_ >= s_.size()) return eof_in("a value");
  more = true;
  return true;
}

bool JsonReader::begin_array() {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= s_.size()) return eof_in("a value");
  if (s_[pos_] != '[') return invalid_type("a sequence");
  ++pos_;
  first_.push_back(true);
  return enter();
}

bool JsonReader::next_element(bool& more) {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= s_.size()) return eof_in("a list");
  if (s_[pos_] == ']') {
    ++pos_;
    last_end_ = pos_;
    first_.pop_back();
    --depth_;
    more = false;
    return true;
  }
  if (!first_.back()) {
    if (s_[pos_] != ',') return syntax("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) return eof_in("a list");
    if (s_[pos_] == ']') return syntax("trailing comma");
  }
  first_.back() = false;
  more = true;
  return true;
}

bool JsonReader::skip_value() {
  if (failed_) return false;
  switch (peek()) {
    case JsonType::kNull: return null();
    case JsonType::kBool: {
      bool b;
      return boolean(b);
    }
    case JsonType::kNumber: {
      JsonNumber n;
      return number(n);
    }
    case JsonType::kString: return parse_string(nullptr);
    case JsonType::kArray: {
      if (!begin_array()) return false;
      bool more;
      while (next_element(more) && more) {
        if (!skip_value()) return false;
      }
      return !failed_;
    }
    case JsonType::kObject: {
      if (!begin_object()) return false;
      std::string key;
      bool more;
      while (next_key(key, more) && more) {
        if (!skip_value()) return false;
      }
      return !failed_;
    }
    case JsonType::kEnd: return eof_in("a value");
    case JsonType::kInvalid: return syntax("expected value");
  }
  return false;
}

bool JsonReader::raw_value(std::string& out) {
  skip_ws();
  size_t start = pos_;
  if (!skip_value()) return false;
  out.assign(s_.substr(start, pos_ - start));
  return true;
}

bool JsonReader::finish() {
  if (failed_) return false;
  skip_ws();
  if (pos_ != s_.size()) return syntax("trailing characters");
  return true;
}

bool JsonReader::invalid_type(std::string_view expected) {
  if (failed_) return false;
  // Describe what stands here, then refuse at its end.
  std::string what;
  size_t save = pos_;
  switch (peek()) {
    case JsonType::kNull:
      if (!expect_literal("null")) return false;
      what = "null";
      break;
    case JsonType::kBool: {
      bool b = s_[pos_] == 't';
      if (!expect_literal(b ? "true" : "false")) return false;
      what = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case JsonType::kNumber: {
      JsonNumber n;
      if (!number(n)) return false;
      if (n.kind == JsonNumber::kUnsigned) what = fmt::format("integer `{}`", n.u);
      else if (n.kind == JsonNumber::kSigned) what = fmt::format("integer `{}`", n.i);
      else what = fmt::format("floating point `{}`", format_f64(n.f));
      break;
    }
    case JsonType::kString: {
      std::string s;
      if (!parse_string(&s)) return false;
      std::string quoted;
      append_json_string(quoted, s);
      what = "string " + quoted;
      break;
    }
    case JsonType::kArray:
      what = "sequence";
      break;
    case JsonType::kObject:
      what = "map";
      break;
    case JsonType::kEnd:
      return eof_in("a value");
    case JsonType::kInvalid:
      return syntax("expected value");
  }
  (void)save;
  if (what == "sequence" || what == "map") {
    // Point just past the opening bracket, like the reference reader.
    return fail_at(ErrorKind::kInvalidType, msg::invalid_type(what, expected), pos_ + 1);
  }
  return fail(ErrorKind::kInvalidType, msg::invalid_type(what, expected));
}

}  // namespace quorvane::wire
