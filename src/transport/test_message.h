// The small message type the transport's tests, benchmarks and fuzz target
// carry over links, declared through the wire layer like the real envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "transport/link_message.h"
#include "wire/record.h"

namespace quorvane::transport::testing {

struct Hello {
  uint64_t seq = 0;
  static constexpr std::string_view kName = "Hello";
  static constexpr auto kFields = wire::fields(wire::field("seq", &Hello::seq));
  bool operator==(const Hello&) const = default;
};
struct Blob {
  uint64_t seq = 0;
  std::vector<uint8_t> data;
  static constexpr std::string_view kName = "Blob";
  static constexpr auto kFields =
      wire::fields(wire::field("seq", &Blob::seq), wire::field("data", &Blob::data));
  bool operator==(const Blob&) const = default;
};
struct Reading {
  float value = 0;
  static constexpr std::string_view kName = "Reading";
  static constexpr auto kFields = wire::fields(wire::field("value", &Reading::value));
  bool operator==(const Reading&) const = default;
};
struct Chunk {
  std::optional<std::string> refusal;
  static constexpr std::string_view kName = "Chunk";
  static constexpr auto kFields = wire::fields(wire::field("refusal", &Chunk::refusal));
  bool operator==(const Chunk&) const = default;
};

// The test envelope: tag 0 hello, 1 blob (bulk, metered as gradient),
// 2 reading, 3 chunk.
struct TestMsg : std::variant<Hello, Blob, Reading, Chunk> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("TestMsg", wire::alt("Hello", "hello"), wire::alt("Blob", "blob"),
                        wire::alt("Reading", "reading"), wire::alt("Chunk", "chunk"));
  bool operator==(const TestMsg&) const = default;
};

}  // namespace quorvane::transport::testing

namespace quorvane::transport {
template <>
struct LinkTraits<testing::TestMsg> : DefaultLinkTraits<testing::TestMsg> {
  static Lane lane(const testing::TestMsg& m) {
    return std::holds_alternative<testing::Blob>(m) ? Lane::kBulk : Lane::kControl;
  }
  static RelayClass relay_class(const testing::TestMsg& m) {
    return std::holds_alternative<testing::Blob>(m) ? RelayClass::kGradient : RelayClass::kOther;
  }
  static bool releases_chunk_flag(const testing::TestMsg& m) {
    auto* c = std::get_if<testing::Chunk>(&m);
    return c != nullptr && !c->refusal;
  }
};
}  // namespace quorvane::transport
