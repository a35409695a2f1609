// The published-model registry and its file "published/models.json": a
// pretty JSON array of PublishedModel. A file that cannot be read marks the
// registry unreadable: publishes are refused and the file is left untouched
// until a later read succeeds; bytes that do not parse are set aside and the
// registry restarts empty.
//
//   ModelRegistry reg;
//   auto r = co_await reg.load(store, now);        // error: still unreadable
//   if (!reg.unreadable()) co_await store.put(kPublishedModelsKey, reg.file_bytes());
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coordinator/persist/persisted_record.h"
#include "store/store.h"
#include "wire/record.h"

namespace quorvane::coordinator {

inline constexpr std::string_view kPublishedModelsKey = "published/models.json";

enum class Visibility : uint8_t { kPublic, kPrivate };
constexpr auto wire_enum(Visibility) {
  return wire::enumeration("Visibility", wire::alt("Public", "public"),
                           wire::alt("Private", "private"));
}

struct InferencePrice {
  int64_t input_per_mtok = 0;
  int64_t cached_input_per_mtok = 0;
  int64_t output_per_mtok = 0;
  using C = InferencePrice;
  static constexpr std::string_view kName = "InferencePrice";
  static constexpr auto kFields =
      wire::fields(wire::field("input_per_mtok", &C::input_per_mtok),
                   wire::field("cached_input_per_mtok", &C::cached_input_per_mtok),
                   wire::field("output_per_mtok", &C::output_per_mtok));
  bool operator==(const InferencePrice&) const = default;
};

struct IngestedShardDigest {
  uint32_t stage = 0;
  uint32_t replica = 0;
  std::string sealed_sha256;
  using C = IngestedShardDigest;
  static constexpr std::string_view kName = "IngestedShardDigest";
  static constexpr auto kFields =
      wire::fields(wire::field("stage", &C::stage), wire::field("replica", &C::replica),
                   wire::field("sealed_sha256", &C::sealed_sha256));
  bool operator==(const IngestedShardDigest&) const = default;
};

struct PublishedModel {
  std::string model_id;
  std::string name;
  std::string owner;
  bool owner_proven = false;
  std::string reference_uri;
  std::string content_hash;
  Visibility visibility = Visibility::kPublic;
  InferencePrice price;
  uint64_t version = 0;
  std::optional<std::string> local_ref;
  std::vector<IngestedShardDigest> ingested_shards;

  using C = PublishedModel;
  static constexpr std::string_view kName = "PublishedModel";
  static constexpr auto kFields = wire::fields(
      wire::field("model_id", &C::model_id), wire::field("name", &C::name),
      wire::field("owner", &C::owner), wire::field("owner_proven", &C::owner_proven),
      wire::field("reference_uri", &C::reference_uri),
      wire::field("content_hash", &C::content_hash), wire::field("visibility", &C::visibility),
      wire::field("price", &C::price), wire::field("version", &C::version),
      wire::field("local_ref", &C::local_ref), wire::field("ingested_shards", &C::ingested_shards));
  bool operator==(const PublishedModel&) const = default;
};

// The largest asking price a restored model may carry, per million tokens.
inline constexpr uint64_t kMaxRestoredPrice = 100000000;

class ModelRegistry {
 public:
  // Reads the file again: absent clears the unreadable mark; parsed bytes
  // restore the list; unparsable bytes are set aside and an empty list is
  // restored; a store error or a failed set-aside marks the registry
  // unreadable and is returned.
  boost::asio::awaitable<std::expected<void, RegistryReadError>> load(store::Store& store);

  // Replaces the contents: clears the mark, drops a model whose price is out
  // of range (logged), a later duplicate id replaces an earlier one.
  void restore(std::vector<PublishedModel> models);

  std::vector<PublishedModel> list_all() const;
  // Refused while unreadable.
  std::expected<void, PersistedRecordUnavailable> publish(PublishedModel m);

  bool unreadable() const { return gate_.unreadable(); }
  RegistryReadGate& gate() { return gate_; }
  // The registry's file bytes: a pretty JSON array.
  static std::vector<uint8_t> file_bytes(const std::vector<PublishedModel>& models);
  static std::string_view snapshot_uri() { return kPublishedModelsKey; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, PublishedModel> models_;
  RegistryReadGate gate_;
};

}  // namespace quorvane::coordinator
