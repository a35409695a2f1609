// Feeds arbitrary text to the JSON record reader. Refusals are fine; crashes,
// hangs and leaks are not, and an accepted value must write JSON that reads
// back to the same JSON.
#include <cstdlib>
#include <map>

#include "wire/wire.h"

namespace {
using namespace quorvane::wire;

enum class Kind : uint8_t { kA, kB };
constexpr auto wire_enum(Kind) { return enumeration("Kind", alt("A", "a"), alt("B", "b")); }

struct Leaf {
  uint16_t n = 0;
  std::optional<std::string> s;
  static constexpr std::string_view kName = "Leaf";
  static constexpr auto kFields = fields(field("n", &Leaf::n), field("s", &Leaf::s, kSkipEmpty));
};
struct Tagged : std::variant<Leaf, Leaf> {
  using variant::variant;
};
struct Plain {
  static constexpr std::string_view kName = "Plain";
  static constexpr auto kFields = fields();
};
struct Sched : std::variant<Plain, Leaf> {
  using variant::variant;
  static constexpr auto kVariants =
      enumeration("Sched", alt("P", "p"), alt("L", "l")).internally_tagged("kind");
};
struct Choice : std::variant<Plain, Leaf, Kind> {
  using variant::variant;
  static constexpr auto kVariants = enumeration("Choice", alt("P", "p"), alt("L", "l"), alt("K", "k"));
};
struct Doc {
  bool b = false;
  float f = 0;
  int64_t i = 0;
  std::string s;
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 2> fixed{};
  std::vector<Leaf> leaves;
  std::map<std::string, uint32_t> map;
  Kind kind = Kind::kA;
  std::optional<Sched> sched;
  std::vector<Choice> choices;
  static constexpr std::string_view kName = "Doc";
  static constexpr auto kFields = fields(
      field("b", &Doc::b), field("f", &Doc::f, kDefault), field("i", &Doc::i, kDefault),
      field("s", &Doc::s, kDefault), field("bytes", &Doc::bytes, kDefault),
      field("fixed", &Doc::fixed, kDefault), field("leaves", &Doc::leaves, kDefault),
      field("map", &Doc::map, kDefault), field("kind", &Doc::kind, kDefault),
      field("sched", &Doc::sched), field("choices", &Doc::choices, kDefault));
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = from_json<Doc>(text);
  if (!v) {
    (void)v.error().message_with_path();
    return 0;
  }
  std::string once = to_json(*v);
  auto again = from_json<Doc>(once);
  if (!again) std::abort();
  if (to_json(*again) != once) std::abort();
  return 0;
}
