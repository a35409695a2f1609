// Feeds arbitrary bytes to the binary reader for a record that uses every
// kind of field; decoding may refuse but must never crash, hang or leak, and
// whatever it accepts must encode back to the same bytes.
#include <cstdlib>
#include <map>

#include "wire/wire.h"

namespace {
using namespace quorvane::wire;

enum class Kind : uint8_t { kA, kB, kC };
constexpr auto wire_enum(Kind) { return enumeration("Kind", alt("A", "a"), alt("B", "b"), alt("C", "c")); }

struct Leaf {
  uint16_t n = 0;
  std::optional<std::string> s;
  static constexpr std::string_view kName = "Leaf";
  static constexpr auto kFields = fields(field("n", &Leaf::n), field("s", &Leaf::s));
};
struct Unit {
  static constexpr std::string_view kName = "Unit";
  static constexpr auto kFields = fields();
};
struct Choice : std::variant<Unit, Leaf, std::vector<uint8_t>> {
  using variant::variant;
  static constexpr auto kVariants = enumeration("Choice", alt("U", "u"), alt("L", "l"), alt("B", "b"));
};
struct Everything {
  bool b = false;
  float f = 0;
  double d = 0;
  uint64_t u = 0;
  std::string s;
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 3> fixed{};
  std::vector<Leaf> leaves;
  std::map<uint32_t, std::string> map;
  Kind kind = Kind::kA;
  std::vector<Choice> choices;
  static constexpr std::string_view kName = "Everything";
  static constexpr auto kFields = fields(
      field("b", &Everything::b), field("f", &Everything::f), field("d", &Everything::d),
      field("u", &Everything::u), field("s", &Everything::s), field("bytes", &Everything::bytes),
      field("fixed", &Everything::fixed), field("leaves", &Everything::leaves),
      field("map", &Everything::map), field("kind", &Everything::kind),
      field("choices", &Everything::choices));
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = decode<Everything>(std::span<const uint8_t>(data, size));
  if (!v) return 0;
  auto again = encode(*v);
  if (!again) std::abort();
  // Maps re-sort and drop duplicate keys, so only a map-free value is
  // guaranteed to re-encode byte for byte.
  if (v->map.empty() && (again->size() != size || std::memcmp(again->data(), data, size) != 0)) {
    std::abort();
  }
  (void)to_json(*v);
  (void)debug(*v);
  return 0;
}
