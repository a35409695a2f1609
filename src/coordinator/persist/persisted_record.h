// Reading stored records without ever treating an unreadable one as empty.
//
// Registries (membership, deployments, runs, ...) are read with
// read_registry: a copy that does not parse is first copied aside under
// "{uri}.unreadable-{secs}" and the registry then reads as absent; a copy
// that cannot be read at all closes the registry's gate, so its writers
// refuse (PersistedRecordUnavailable) until a later read succeeds and the
// owner calls mark_merged. The owner reads a closed registry again on every
// snapshot tick.
//
//   auto r = co_await read_registry<Roster>("membership", "registry/membership.json", gate,
//                                           now_secs, store, parse_roster);
//   if (r) { merge(*r); mark_merged("membership", "registry/membership.json", gate); }
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "coordinator/persist/store.h"
#include "wire/error.h"

namespace quorvane::coordinator {

enum class UnparsableReason : uint8_t { kSyntax, kData, kEof, kSchema };
std::string_view unparsable_reason_name(UnparsableReason r);  // "Syntax", ...

// Why stored bytes did not parse, as a parser reports it.
struct ParseFailure {
  UnparsableReason reason = UnparsableReason::kSchema;
  std::string message;
  // Written by a newer build: such a record is not copied aside and read as
  // absent (the next write would replace it) but leaves the registry
  // unreadable, so this build never writes over it.
  bool newer_schema = false;
  // A JSON reader's error: Eof for input that ended early, Data for valid
  // JSON of the wrong shape, Syntax otherwise.
  static ParseFailure of(const wire::Error& e);
  // A check of the owner's own.
  static ParseFailure schema(std::string message) {
    return {UnparsableReason::kSchema, std::move(message), false};
  }
  // A record of schema `found`, newer than this build reads.
  static ParseFailure newer(uint64_t found);
};

// A stored record of a newer schema than this build reads.
struct NewerSchemaRecord {
  std::string uri;
  std::string message;  // the newer-schema message
};

// The notice of a record copied aside.
struct PersistedRecordUnreadable {
  std::string key;
  std::string kept_key;
  std::string note;
  UnparsableReason reason = UnparsableReason::kSyntax;
  // "persisted record {key} could not be parsed ({reason}); its bytes are
  // kept at {kept key} and {note}"
  std::string message() const;
};

// A registry writer's refusal while its registry is unreadable.
struct PersistedRecordUnavailable {
  std::string uri;
  // "persisted record {uri} could not be read, so it is not written until a
  // read succeeds"
  std::string message() const;
};

// The copy aside of unparsable bytes failed.
struct SetAsideFailed {
  std::string uri;
  StoreError source;
  // "persisted record {uri} could not be parsed, and its bytes could not be
  // set aside"
  std::string message() const;
};

// A failed registry read: the store's error, or a failed copy aside.
struct RegistryReadError {
  std::variant<StoreError, SetAsideFailed, NewerSchemaRecord> cause;
  // The error with its causes, outermost first, joined by ": ".
  std::string message() const;
};

// The class of a failed read, for the operator, with its remedy.
struct ReadFailure {
  enum class Kind : uint8_t {
    kFileSystem,
    kStoreBackend,
    kCopyNotWritten,
    kStoreOther,
    kNewerSchema,  // written by a newer build; left untouched
  };
  Kind kind = Kind::kStoreOther;
  IoErrorKind io_kind = IoErrorKind::kOther;  // FileSystem only

  static ReadFailure of(const RegistryReadError& e);
  // "file-system error (PermissionDenied)", "store backend error", ...
  std::string text() const;
  std::string_view remedy() const;
};

// One per registry, for the life of the process.
struct RegistryReadGate {
  static constexpr uint8_t kUnreadable = 2;
  std::atomic<uint64_t> unreadable_episodes{0};
  std::atomic<uint64_t> last_warned_secs{0};
  std::atomic<uint8_t> state{0};

  bool unreadable() const { return state.load(std::memory_order_acquire) == kUnreadable; }
  // What a registry writer calls first.
  std::expected<void, PersistedRecordUnavailable> check_writable(std::string_view uri) const {
    if (unreadable()) return std::unexpected(PersistedRecordUnavailable{std::string(uri)});
    return {};
  }
};

// Keeps `bytes` of the record `uri` under a fresh key
// "{uri}.unreadable-{secs}[-{k}]" (or a last-resort key with the process id);
// the record itself is left untouched. Gives the key used.
boost::asio::awaitable<std::expected<std::string, SetAsideFailed>> set_aside_unreadable(
    Store& store, std::string uri, std::vector<uint8_t> bytes, UnparsableReason reason,
    std::string note);

// Reopens the registry after a successful read; logs once when it had been
// unreadable.
void mark_merged(std::string_view name, std::string_view uri, RegistryReadGate& gate);

namespace internal {
// Closes the gate and logs the failure (a warning per episode, repeated at
// most every 600 seconds; debug events in between).
void note_read_failure(std::string_view name, std::string_view uri, RegistryReadGate& gate,
                       uint64_t now_secs, const RegistryReadError& e);
inline constexpr std::string_view kReadsAsAbsent = "it reads as absent";
}  // namespace internal

// Reads a registry: its value, absent (no copy, or a copy set aside), or the
// error that closed its gate. `parse` maps the stored bytes to
// std::expected<T, ParseFailure>.
template <class T, class Parse>
boost::asio::awaitable<std::expected<std::optional<T>, RegistryReadError>> read_registry(
    std::string name, std::string uri, RegistryReadGate& gate, uint64_t now_secs, Store& store,
    Parse parse) {
  std::expected<std::optional<T>, RegistryReadError> result;
  std::string key = uri;
  auto got = co_await store.get(std::move(key));
  if (!got) {
    if (got.error().kind == StoreError::Kind::kNotFound) {
      result = std::optional<T>{};
    } else {
      result = std::unexpected(RegistryReadError{got.error()});
    }
  } else {
    std::expected<T, ParseFailure> parsed = parse(std::span<const uint8_t>(*got));
    if (parsed) {
      result = std::optional<T>(std::move(*parsed));
    } else if (parsed.error().newer_schema) {
      result = std::unexpected(RegistryReadError{NewerSchemaRecord{uri, parsed.error().message}});
    } else {
      std::string u = uri;
      std::string note(internal::kReadsAsAbsent);
      std::vector<uint8_t> bytes = std::move(*got);
      auto kept = co_await set_aside_unreadable(store, std::move(u), std::move(bytes),
                                                parsed.error().reason, std::move(note));
      if (kept) {
        result = std::optional<T>{};
      } else {
        result = std::unexpected(RegistryReadError{kept.error()});
      }
    }
  }
  if (!result) internal::note_read_failure(name, uri, gate, now_secs, result.error());
  co_return result;
}

}  // namespace quorvane::coordinator
