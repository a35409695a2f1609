// JSON text for the system's records: a writer that follows the record
// conventions (shortest round-trip floats, non-finite as null) and a pull
// reader over in-memory text that keeps duplicate keys and positions visible,
// so record readers can refuse duplicates and name the line and column.
//
//   JsonReader r(R"({"rank": 8})");
//   r.begin_object(); std::string key; bool more;
//   while (r.next_key(key, more) && more) { ... r.skip_value(); }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/error.h"

namespace quorvane::wire {

// Shortest decimal text that reads back to the same value, in the style of
// the system's JSON writer: "1.0", "0.1", "1e20", "1.5e-7".
std::string format_f32(float v);
std::string format_f64(double v);
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);

class JsonWriter {
 public:
  // `finite_only`: a NaN or an infinity is refused (failed() and error()
  // afterwards) instead of being written as null, which no reader of a
  // required float accepts back.
  explicit JsonWriter(bool pretty = false, bool finite_only = false)
      : pretty_(pretty), finite_only_(finite_only) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Writes an object key; the value follows.
  void key(std::string_view k);

  void null();
  void boolean(bool v);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f32(float v);  // non-finite as null
  void f64(double v);
  void string(std::string_view s);
  // Inserts already-formatted JSON text as one value.
  void raw_value(std::string_view json);

  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

  // Set only in finite_only mode, by the first non-finite float.
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }

 private:
  void before_value();
  void non_finite(double v);
  void newline_indent();
  struct Level {
    bool object;
    bool first;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool pretty_;
  bool finite_only_;
  bool after_key_ = false;
  bool failed_ = false;
  Error error_;
  std::string last_key_;
};

// Appends s as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view s);

enum class JsonType : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kInvalid };

struct JsonNumber {
  enum Kind : uint8_t { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// A pull reader. All reads return false after the first refusal, which is
// kept with its line and column in error(). Positions are byte offsets into
// the text and may be saved and restored (rewind) to read an object twice.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // Refuse numbers that become an infinity when narrowed to their field's
  // float type (1e39 for an f32), instead of reading them as infinite.
  void set_finite_only(bool on) { finite_only_ = on; }
  bool finite_only() const { return finite_only_; }

  // Type of the next value, skipping white space. kInvalid sets no error.
  JsonType peek();

  bool null();
  bool boolean(bool& v);
  bool number(JsonNumber& n);
  bool string(std::string& out);
  // Reads a value of any type, keeping its JSON text (raw_json fields).
  bool raw_value(std::string& out);

  bool begin_object();
  // Reads the next key of the current object, or sees its end (more=false).
  bool next_key(std::string& key, bool& more);
  bool begin_array();
  // Prepares for the next element, or sees the array's end (more=false).
  bool next_element(bool& more);

  bool skip_value();
  // Succeeds when only white space remains.
  bool finish();

  size_t offset() const { return pos_; }
  void rewind(size_t offset) { pos_ = offset; }
  // Offset just after the most recently completed value or key.
  size_t last_end() const { return last_end_; }

  // Refusal at the end of the last value read (data-model errors).
  bool fail(ErrorKind kind, std::string text) { return fail_at(kind, std::move(text), last_end_); }
  // Refusal at a byte offset; the column counts that byte (syntax errors).
  bool fail_at(ErrorKind kind, std::string text, size_t offset);
  // Refusal describing what stands at the current position as unexpected.
  bool invalid_type(std::string_view expected);
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

  // Path of keys and positions entered, for error messages.
  void push_key(std::string_view key);
  void push_index(size_t index);
  void pop_path();

  int depth() const { return depth_; }

 private:
  void skip_ws();
  bool expect_literal(std::string_view lit);
  bool syntax(std::string_view text) { return fail_at(ErrorKind::kSyntax, std::string(text), pos_ + 1); }
  bool eof_in(std::string_view what);
  bool enter();
  bool parse_string(std::string* out);

  std::string_view s_;
  size_t pos_ = 0;
  size_t last_end_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  bool finite_only_ = false;
  Error error_;
  // Per open container: whether its first element/key is still to come.
  std::vector<bool> first_;
  struct PathSeg {
    std::string key;
    size_t index;
    bool is_key;
  };
  std::vector<PathSeg> path_;
};

}  // namespace quorvane::wire
