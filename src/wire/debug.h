// Debug text of records in the system's usual shape:
//   compact  LoraCfgWire { rank: 8, alpha: 16.0, train_attn: true, ... }
//   pretty   LoraCfgWire {\n    rank: 8,\n    ...\n}
// Secrets and bulk payloads never reach it: fields flagged redact or
// len_only print "<redacted>" or their length only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::wire {

class DebugWriter {
 public:
  explicit DebugWriter(bool pretty = false) : pretty_(pretty) {}

  void begin_struct(std::string_view name);  // Name { a: .., b: .. }
  void field(std::string_view name);         // before each field's value
  void end_struct();
  void begin_tuple(std::string_view name);  // Name(a, b)
  void begin_list();                        // [a, b]
  void begin_map();                         // {k: v}
  void item();                              // before each tuple/list element or map key
  void map_value();                         // between a map key and its value
  void end();                               // closes a tuple, list or map

  void text(std::string_view s);  // a bare token: number, variant name
  void quoted(std::string_view s);  // a string in quotes, escaped

  std::string take() { return std::move(out_); }
  std::string& out() { return out_; }

 private:
  enum class Kind { kStruct, kTuple, kList, kMap };
  struct Level {
    Kind kind;
    bool first;
  };
  void open(Kind kind, std::string_view opener);
  void next();
  void indent(size_t levels);
  std::string out_;
  std::vector<Level> stack_;
  bool pretty_;
};

}  // namespace quorvane::wire
