#include "protocol/session_error.h"

#include <fmt/format.h>

#include "wire/wire.h"

namespace quorvane::protocol {

std::string session_error_text(const SessionError& e) {
  if (e.refusal) return fmt::format("session open refused ({}): {}", e.refusal->variant_name(), e.message);
  return fmt::format("session assembly failed: {}", e.message);
}

std::string resume_refusal_text(const SessionRefusal& r) {
  namespace sr = session_refusal;
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, sr::SeveralPending>) {
          std::string jobs;
          for (const JobId& j : v.jobs) {
            if (!jobs.empty()) jobs += ", ";
            jobs += j.to_string();
          }
          return fmt::format(
              "several of your pending runs have this shape ({}) — name one to resume it, or "
              "start a fresh run",
              jobs);
        } else if constexpr (std::is_same_v<V, sr::NoSuchSession>) {
          return fmt::format("no live or pending session {}", v.job.to_string());
        } else if constexpr (std::is_same_v<V, sr::NotSessionOwner>) {
          return fmt::format("session {} belongs to another owner", v.job.to_string());
        } else if constexpr (std::is_same_v<V, sr::AnonymousJob>) {
          return fmt::format(
              "session {} records no owner, and this coordinator resumes only an owner's session",
              v.job.to_string());
        } else if constexpr (std::is_same_v<V, sr::NoVerifier>) {
          return fmt::format("session {} records an owner, and this coordinator cannot verify one",
                             v.job.to_string());
        } else if constexpr (std::is_same_v<V, sr::NoManifest>) {
          return fmt::format("session {}'s owner cannot be read, so it is not resumed",
                             v.job.to_string());
        } else if constexpr (std::is_same_v<V, sr::ShapeMismatch>) {
          return fmt::format("session {} trains another shape", v.job.to_string());
        } else {
          return fmt::format("the session cannot resume that job ({})", wire::debug(r));
        }
      },
      static_cast<const SessionRefusal::variant&>(r));
}

std::optional<SessionError> check_session_data(const SessionOpen& open) {
  if (!open.data) return std::nullopt;
  constexpr std::string_view kFile = "file://";
  const std::string* uri = nullptr;
  if (const auto* c = std::get_if<DataCorpus>(&*open.data)) uri = &c->shard_uri;
  if (const auto* l = std::get_if<DataRlLearner>(&*open.data)) uri = &l->trajectories_uri;
  if (uri == nullptr || !uri->starts_with(kFile)) return std::nullopt;
  return SessionError{std::string(kNodeLocalDataMessage), std::nullopt};
}

}  // namespace quorvane::protocol
