// Records that supply their own Debug form keep their binary and JSON forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/wire.h"

namespace quorvane::wire {
namespace {

struct Bulk {
  std::string name;
  std::vector<uint32_t> rows;
  static constexpr std::string_view kName = "Bulk";
  static constexpr auto kFields = fields(field("name", &Bulk::name), field("rows", &Bulk::rows));
  static void wire_debug(DebugWriter& d, const Bulk& v) {
    d.begin_struct("Bulk");
    d.field("name");
    d.quoted(v.name);
    d.field("rows");
    d.text(std::to_string(v.rows.size()));
    d.end_struct();
  }
  bool operator==(const Bulk&) const = default;
};

struct Holder {
  std::optional<Bulk> bulk;
  static constexpr std::string_view kName = "Holder";
  static constexpr auto kFields = fields(field("bulk", &Holder::bulk));
};

struct Gone {
  static constexpr std::string_view kName = "Gone";
  static constexpr auto kFields = fields();
};
struct Maybe : std::variant<Gone, uint32_t> {
  using variant::variant;
  static constexpr auto kVariants = enumeration("Maybe", alt("Gone", "gone"), alt("Here", "here"));
  static void wire_debug(DebugWriter& d, const Maybe& v) {
    d.text(v.index() == 0 ? "Gone" : "Here#" + std::to_string(std::get<1>(v)));
  }
};

TEST(WireDebug, VariantEnumsMayReplaceTheirDebugForm) {
  EXPECT_EQ(debug(Maybe(Gone{})), "Gone");
  EXPECT_EQ(debug(Maybe(7u)), "Here#7");
  EXPECT_EQ(to_json(Maybe(7u)), R"({"here":7})");
  EXPECT_EQ(*encode(Maybe(7u)), (std::vector<uint8_t>{1, 7, 0, 0, 0}));
}

TEST(WireDebug, RecordsMayReplaceTheirDebugForm) {
  const Bulk b{"x", {7, 8, 9}};
  EXPECT_EQ(debug(b), R"(Bulk { name: "x", rows: 3 })");
  // Embedded records use it too.
  EXPECT_EQ(debug(Holder{b}), R"(Holder { bulk: Some(Bulk { name: "x", rows: 3 }) })");
  // The other forms still walk the fields.
  EXPECT_EQ(to_json(b), R"({"name":"x","rows":[7,8,9]})");
  EXPECT_EQ(*decode<Bulk>(*encode(b)), b);
  EXPECT_EQ(encoded_len(b), 4u + 1u + 4u + 12u);
}

}  // namespace
}  // namespace quorvane::wire
