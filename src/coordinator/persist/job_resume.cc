#include "coordinator/persist/job_resume.h"

#include <vector>

#include "coordinator/persist/envelope.h"
#include "coordinator/persist/persist_log.h"
#include "wire/wire.h"

namespace quorvane::coordinator {
namespace asio = boost::asio;

std::string ResumeLoadError::message() const {
  if (const auto* s = std::get_if<StoreError>(&cause)) return s->message();
  if (const auto* f = std::get_if<SetAsideFailed>(&cause))
    return f->message() + ": " + f->source.message();
  return newer_schema_message(std::get<uint16_t>(cause));
}

std::string DrivenResumeEntry::record_json(const Map& entries) {
  std::vector<std::reference_wrapper<const DrivenResumeEntry>> list;
  list.reserve(entries.size());
  for (const auto& [id, e] : entries) list.emplace_back(e);
  wire::JsonWriter w(/*pretty=*/true);
  w.begin_object();
  w.key("schema_version");
  w.u64(kSchemaVersion);
  w.key("config");
  w.begin_array();
  for (const DrivenResumeEntry& e : list) wire::Codec<DrivenResumeEntry>::write_json(w, e);
  w.end_array();
  w.end_object();
  return w.take();
}

asio::awaitable<std::expected<DrivenResumeEntry::Map, ResumeLoadError>>
DrivenResumeEntry::load_record(Store& store) {
  std::string key(kDrivenResumeKey);
  auto got = co_await store.get(std::move(key));
  if (!got) {
    if (got.error().kind == StoreError::Kind::kNotFound) co_return Map{};
    co_return std::unexpected(ResumeLoadError{got.error()});
  }
  const std::string_view text(reinterpret_cast<const char*>(got->data()), got->size());
  std::optional<ParseFailure> failure;
  std::vector<DrivenResumeEntry> list;
  auto env = read_envelope(text);
  if (!env) {
    failure = ParseFailure::of(env.error());
  } else if (env->schema_version > kSchemaVersion) {
    // Written by a newer build: left exactly as it is, never set aside and
    // replaced by this build's view.
    co_return std::unexpected(ResumeLoadError{env->schema_version});
  } else if (auto parsed = wire::from_json<std::vector<DrivenResumeEntry>>(env->config); !parsed) {
    failure = ParseFailure::of(parsed.error());
  } else {
    list = std::move(*parsed);
  }
  if (failure) {
    std::string uri(kDrivenResumeKey);
    std::string note(internal::kReadsAsAbsent);
    std::vector<uint8_t> bytes = std::move(*got);
    auto kept = co_await set_aside_unreadable(store, std::move(uri), std::move(bytes),
                                              failure->reason, std::move(note));
    if (!kept) co_return std::unexpected(ResumeLoadError{kept.error()});
    co_return Map{};
  }
  Map out;
  for (auto& e : list) {
    const protocol::JobId id = e.resume.job_id;
    auto [it, inserted] = out.insert_or_assign(id, std::move(e));
    if (!inserted) {
      persist_log().warn(
          "the driven resume record names a job twice \u2014 its last entry is kept job={}",
          id.to_string());
    }
  }
  co_return out;
}

asio::awaitable<void> note_pre_launch_resume_record(Store& store) {
  std::string key(kPreLaunchResumeKey);
  auto got = co_await store.get(std::move(key));
  if (got) {
    persist_log().info(
        "the pre-launch driven resume record is ignored: it is not read, and it is left in place "
        "uri={}",
        kPreLaunchResumeKey);
  } else if (got.error().kind != StoreError::Kind::kNotFound) {
    persist_log().debug("the pre-launch resume record could not be checked uri={} error={}",
                        kPreLaunchResumeKey, got.error().message());
  }
}

}  // namespace quorvane::coordinator
