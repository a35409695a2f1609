#include "wire/debug.h"

#include <fmt/format.h>

namespace quorvane::wire {

void DebugWriter::indent(size_t levels) { out_.append(levels * 4, ' '); }

void DebugWriter::open(Kind kind, std::string_view opener) {
  out_ += opener;
  stack_.push_back({kind, true});
}

void DebugWriter::begin_struct(std::string_view name) {
  out_ += name;
  open(Kind::kStruct, " {");
}
void DebugWriter::begin_tuple(std::string_view name) {
  out_ += name;
  open(Kind::kTuple, "(");
}
void DebugWriter::begin_list() { open(Kind::kList, "["); }
void DebugWriter::begin_map() { open(Kind::kMap, "{"); }

void DebugWriter::next() {
  Level& top = stack_.back();
  if (pretty_) {
    if (!top.first) out_ += ',';
    out_ += '\n';
    indent(stack_.size());
  } else if (top.kind == Kind::kStruct) {
    out_ += top.first ? " " : ", ";
  } else if (!top.first) {
    out_ += ", ";
  }
  top.first = false;
}

void DebugWriter::field(std::string_view name) {
  next();
  out_ += name;
  out_ += ": ";
}
void DebugWriter::item() { next(); }
void DebugWriter::map_value() { out_ += ": "; }

void DebugWriter::end_struct() {
  bool empty = stack_.back().first;
  stack_.pop_back();
  if (pretty_) {
    if (!empty) {
      out_ += ",\n";
      indent(stack_.size());
    }
    out_ += '}';
  } else {
    out_ += empty ? "}" : " }";
  }
}

void DebugWriter::end() {
  Level top = stack_.back();
  stack_.pop_back();
  if (pretty_ && !top.first) {
    out_ += ",\n";
    indent(stack_.size());
  }
  out_ += top.kind == Kind::kTuple ? ")" : top.kind == Kind::kList ? "]" : "}";
}

void DebugWriter::text(std::string_view s) { out_ += s; }

void DebugWriter::quoted(std::string_view s) {
  out_ += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out_ += fmt::format("\\u{{{:x}}}", c);
        else out_ += static_cast<char>(c);
    }
  }
  out_ += '"';
}

}  // namespace quorvane::wire
