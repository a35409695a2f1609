#include "coordinator/persist/persisted_record.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "coordinator/persist/durable_json.h"
#include "coordinator/persist/envelope.h"
#include "coordinator/persist/persist_log.h"

namespace quorvane::coordinator {
namespace asio = boost::asio;
using store::Store;
using store::StoreError;

namespace {
std::atomic<uint64_t> g_set_aside_fallback{0};
constexpr uint64_t kRewarnSecs = 600;
constexpr int kProbes = 16;
}  // namespace

std::string_view unparsable_reason_name(UnparsableReason r) {
  switch (r) {
    case UnparsableReason::kSyntax:
      return "Syntax";
    case UnparsableReason::kData:
      return "Data";
    case UnparsableReason::kEof:
      return "Eof";
    case UnparsableReason::kSchema:
      return "Schema";
  }
  return "Schema";
}

ParseFailure ParseFailure::of(const wire::Error& e) {
  UnparsableReason reason = UnparsableReason::kData;
  if (e.kind == wire::ErrorKind::kSyntax) {
    reason = e.text.starts_with("EOF while parsing") ? UnparsableReason::kEof
                                                     : UnparsableReason::kSyntax;
  }
  return ParseFailure{reason, e.message()};
}

ParseFailure ParseFailure::newer(uint64_t found) {
  return ParseFailure{UnparsableReason::kSchema, newer_schema_message(found), true};
}

std::string PersistedRecordUnreadable::message() const {
  return fmt::format(
      "persisted record {} could not be parsed ({}); its bytes are kept at {} and {}", key,
      unparsable_reason_name(reason), kept_key, note);
}

std::string PersistedRecordUnavailable::message() const {
  return fmt::format(
      "persisted record {} could not be read, so it is not written until a read succeeds", uri);
}

std::string SetAsideFailed::message() const {
  return fmt::format(
      "persisted record {} could not be parsed, and its bytes could not be set aside", uri);
}

std::string RegistryReadError::message() const {
  if (const auto* s = std::get_if<StoreError>(&cause)) return s->message();
  if (const auto* n = std::get_if<NewerSchemaRecord>(&cause))
    return "persisted record " + n->uri + " is left untouched: " + n->message;
  const auto& f = std::get<SetAsideFailed>(cause);
  return f.message() + ": " + f.source.message();
}

ReadFailure ReadFailure::of(const RegistryReadError& e) {
  if (std::holds_alternative<SetAsideFailed>(e.cause)) return {Kind::kCopyNotWritten, {}};
  if (std::holds_alternative<NewerSchemaRecord>(e.cause)) return {Kind::kNewerSchema, {}};
  const auto& s = std::get<StoreError>(e.cause);
  switch (s.kind) {
    case StoreError::Kind::kIo:
      return {Kind::kFileSystem, io_error_kind_of(s.io)};
    case StoreError::Kind::kBackend:
      return {Kind::kStoreBackend, {}};
    default:
      return {Kind::kStoreOther, {}};
  }
}

std::string ReadFailure::text() const {
  switch (kind) {
    case Kind::kFileSystem:
      return fmt::format("file-system error ({})", io_error_name(io_kind));
    case Kind::kStoreBackend:
      return "store backend error";
    case Kind::kCopyNotWritten:
      return "unparsable, and its copy could not be written";
    case Kind::kStoreOther:
      return "store error";
    case Kind::kNewerSchema:
      return "written by a newer build";
  }
  return "store error";
}

std::string_view ReadFailure::remedy() const {
  switch (kind) {
    case Kind::kFileSystem:
      return "fix the coordinator's access to the file under its state base (its permissions, the "
             "volume), or move the file aside: an absent record reads as empty";
    case Kind::kStoreBackend:
      return "on S3/R2, grant the coordinator's credentials s3:ListBucket on the bucket and "
             "s3:GetObject on the record: without s3:ListBucket an absent record reads as access "
             "denied, never as absent, so moving the object aside does not help there; with both "
             "granted, a record that still cannot be read is a store fault (a 5xx, a throttle, an "
             "expired credential) \u2014 fix it, or move the object aside: an absent record then "
             "reads as empty";
    case Kind::kCopyNotWritten:
      return "the bytes do not parse and their copy could not be written: fix the coordinator's "
             "write access to the store (s3:PutObject on S3/R2), or move the file aside";
    case Kind::kStoreOther:
      return "fix the store, or move the file aside: an absent record reads as empty";
    case Kind::kNewerSchema:
      return "upgrade the coordinator: this build neither reads nor overwrites a record of a "
             "newer schema";
  }
  return "";
}

asio::awaitable<std::expected<std::string, SetAsideFailed>> set_aside_unreadable(
    Store& store, std::string uri, std::vector<uint8_t> bytes, UnparsableReason reason,
    std::string note) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t secs = 0, nanos = 0;
  if (now.count() > 0) {
    secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    nanos = static_cast<uint64_t>(
        (std::chrono::duration_cast<std::chrono::nanoseconds>(now) - std::chrono::seconds(secs))
            .count());
  }
  std::optional<std::string> chosen;
  for (int k = 0; k < kProbes; ++k) {
    std::string candidate = k == 0 ? fmt::format("{}.unreadable-{}", uri, secs)
                                   : fmt::format("{}.unreadable-{}-{}", uri, secs, k);
    std::string probe = candidate;
    auto got = co_await store.get(std::move(probe));
    if (got) continue;
    if (got.error().kind == StoreError::Kind::kNotFound) chosen = std::move(candidate);
    break;
  }
  if (!chosen) {
    const uint64_t c = g_set_aside_fallback.fetch_add(1, std::memory_order_relaxed);
    chosen = fmt::format("{}.unreadable-{}-p{}-{}-{}", uri, secs, ::getpid(), nanos, c);
  }
  std::string key = *chosen;
  auto put = co_await store.put(std::move(key), bytes);
  if (!put) co_return std::unexpected(SetAsideFailed{uri, put.error()});
  persist_log().warn("persisted record set aside error={}",
                     PersistedRecordUnreadable{uri, *chosen, note, reason}.message());
  co_return *chosen;
}

void mark_merged(std::string_view name, std::string_view uri, RegistryReadGate& gate) {
  if (gate.state.exchange(0, std::memory_order_acq_rel) != 0) {
    persist_log().warn(
        "a registry that could not be read reads again \u2014 merged with what was added "
        "meanwhile; the next flush writes it registry={} uri={}",
        name, uri);
  }
}

namespace internal {

void note_read_failure(std::string_view name, std::string_view uri, RegistryReadGate& gate,
                       uint64_t now_secs, const RegistryReadError& e) {
  auto warn = [&] {
    const ReadFailure f = ReadFailure::of(e);
    persist_log().warn(
        "a registry cannot be read \u2014 nothing writes it until it reads; it is read again "
        "every snapshot tick, and what is added meanwhile is merged in registry={} uri={} "
        "cause={} remedy={} error={}",
        name, uri, f.text(), f.remedy(), e.message());
  };
  const uint8_t prev =
      gate.state.exchange(RegistryReadGate::kUnreadable, std::memory_order_acq_rel);
  if (prev != RegistryReadGate::kUnreadable) {
    gate.unreadable_episodes.fetch_add(1, std::memory_order_relaxed);
    gate.last_warned_secs.store(0, std::memory_order_release);
    warn();
    return;
  }
  const uint64_t last = gate.last_warned_secs.load(std::memory_order_acquire);
  if (last == 0) {
    gate.last_warned_secs.store(std::max<uint64_t>(now_secs, 1), std::memory_order_release);
  } else if (now_secs >= (last > UINT64_MAX - kRewarnSecs ? UINT64_MAX : last + kRewarnSecs)) {
    gate.last_warned_secs.store(now_secs, std::memory_order_release);
    warn();
    return;
  }
  persist_log().debug("registry still cannot be read registry={} error={}", name, e.message());
}

}  // namespace internal
}  // namespace quorvane::coordinator

namespace quorvane::coordinator::internal {
using store::StoreError;

void log_durable_read_failed(std::string_view uri, const StoreError& e) {
  persist_log().error(
      "durable table could not be read \u2014 refusing to treat it as empty; entries will not "
      "load and every write to this table is now refused until a restart reads it successfully "
      "uri={} error={}",
      uri, e.message());
}

void log_durable_corrupt(std::string_view uri, const wire::Error& e) {
  persist_log().error(
      "durable table is corrupt \u2014 starting empty, existing entries will not load, and every "
      "write is refused so the stored object is preserved for recovery uri={} error={}",
      uri, e.message());
}

StoreError durable_write_refusal(std::string_view uri) {
  return StoreError::backend(
      "durable-json-write",
      fmt::format("{}: refusing to write a table that is not known to be a faithful view of the "
                  "stored object \u2014 either `load()` was never called, or it could not "
                  "read/parse the stored copy. Writing now would overwrite it.",
                  uri));
}

}  // namespace quorvane::coordinator::internal
