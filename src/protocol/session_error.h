// The coordinator's refusal of a driven session: `SessionError` carries a
// sentence for people and, when there is one, the machine-readable reason
// (`SessionRefusal`, sixteen variants).
//
//   SessionError e{"the coordinator runs at most 4 driven sessions", SessionRefusal{TooManySessions{4}}};
//   session_error_text(e);  // "session open refused (TooManySessions): the coordinator ..."
//
// The desktop app keeps refusals in its fine-tune error records as JSON
// objects tagged by "kind" ({"kind":"batch_over_cap","batch":64,"cap":32}).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/ids.h"
#include "protocol/infer_messages.h"
#include "protocol/session_messages.h"
#include "wire/record.h"

namespace quorvane::protocol {

namespace session_refusal {

#define QV_REFUSAL_UNIT(Type)                         \
  struct Type {                                       \
    static constexpr std::string_view kName = #Type;  \
    static constexpr auto kFields = wire::fields();   \
    bool operator==(const Type&) const = default;     \
  };
#define QV_REFUSAL_JOB(Type)                                                      \
  struct Type {                                                                   \
    JobId job{JobId::from_bytes({})};                                             \
    static constexpr std::string_view kName = #Type;                              \
    static constexpr auto kFields = wire::fields(wire::field("job", &Type::job)); \
    bool operator==(const Type&) const = default;                                 \
  };

QV_REFUSAL_UNIT(Busy)
struct TooManySessions {
  uint32_t max = 0;
  static constexpr std::string_view kName = "TooManySessions";
  static constexpr auto kFields = wire::fields(wire::field("max", &TooManySessions::max));
  bool operator==(const TooManySessions&) const = default;
};
struct SeveralPending {
  std::vector<JobId> jobs;
  static constexpr std::string_view kName = "SeveralPending";
  static constexpr auto kFields = wire::fields(wire::field("jobs", &SeveralPending::jobs));
  bool operator==(const SeveralPending&) const = default;
};
QV_REFUSAL_JOB(ConnectionHoldsSession)
QV_REFUSAL_JOB(NoSuchSession)
QV_REFUSAL_JOB(NotSessionOwner)
QV_REFUSAL_JOB(AnonymousJob)
QV_REFUSAL_JOB(NoVerifier)
QV_REFUSAL_JOB(NoManifest)
QV_REFUSAL_UNIT(OwnerProofRejected)
QV_REFUSAL_JOB(ShapeMismatch)
struct BatchOverCap {
  uint32_t batch = 0;
  uint32_t cap = 0;
  static constexpr std::string_view kName = "BatchOverCap";
  static constexpr auto kFields = wire::fields(wire::field("batch", &BatchOverCap::batch),
                                               wire::field("cap", &BatchOverCap::cap));
  bool operator==(const BatchOverCap&) const = default;
};
struct LaneRefused {
  LaneRefusal refusal = LaneRefusal::kChunkBusy;
  static constexpr std::string_view kName = "LaneRefused";
  static constexpr auto kFields = wire::fields(wire::field("refusal", &LaneRefused::refusal));
  bool operator==(const LaneRefused&) const = default;
};
struct NoNodeHoldsAStage {
  uint32_t nodes = 0;
  uint64_t need_bytes = 0;
  uint64_t largest_room_bytes = 0;
  static constexpr std::string_view kName = "NoNodeHoldsAStage";
  static constexpr auto kFields =
      wire::fields(wire::field("nodes", &NoNodeHoldsAStage::nodes),
                   wire::field("need_bytes", &NoNodeHoldsAStage::need_bytes),
                   wire::field("largest_room_bytes", &NoNodeHoldsAStage::largest_room_bytes));
  bool operator==(const NoNodeHoldsAStage&) const = default;
};
QV_REFUSAL_UNIT(OwnerRequired)
QV_REFUSAL_UNIT(ProtocolOwnedImport)

#undef QV_REFUSAL_UNIT
#undef QV_REFUSAL_JOB

}  // namespace session_refusal

// Why a session open (or resume) was refused; tag = declaration index, 0-15.
struct SessionRefusal
    : std::variant<session_refusal::Busy, session_refusal::TooManySessions,
                   session_refusal::SeveralPending, session_refusal::ConnectionHoldsSession,
                   session_refusal::NoSuchSession, session_refusal::NotSessionOwner,
                   session_refusal::AnonymousJob, session_refusal::NoVerifier,
                   session_refusal::NoManifest, session_refusal::OwnerProofRejected,
                   session_refusal::ShapeMismatch, session_refusal::BatchOverCap,
                   session_refusal::LaneRefused, session_refusal::NoNodeHoldsAStage,
                   session_refusal::OwnerRequired, session_refusal::ProtocolOwnedImport> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration(
          "SessionRefusal", wire::alt("Busy", "busy"),
          wire::alt("TooManySessions", "too_many_sessions"),
          wire::alt("SeveralPending", "several_pending"),
          wire::alt("ConnectionHoldsSession", "connection_holds_session"),
          wire::alt("NoSuchSession", "no_such_session"),
          wire::alt("NotSessionOwner", "not_session_owner"),
          wire::alt("AnonymousJob", "anonymous_job"), wire::alt("NoVerifier", "no_verifier"),
          wire::alt("NoManifest", "no_manifest"),
          wire::alt("OwnerProofRejected", "owner_proof_rejected"),
          wire::alt("ShapeMismatch", "shape_mismatch"), wire::alt("BatchOverCap", "batch_over_cap"),
          wire::alt("LaneRefused", "lane_refused"),
          wire::alt("NoNodeHoldsAStage", "no_node_holds_a_stage"),
          wire::alt("OwnerRequired", "owner_required"),
          wire::alt("ProtocolOwnedImport", "protocol_owned_import"))
          .internally_tagged("kind");

  // The variant's name as the debug form prints it ("TooManySessions").
  std::string_view variant_name() const { return kVariants.alts[index()].debug; }
  // The snake_case JSON name ("too_many_sessions").
  std::string_view json_name() const { return kVariants.alts[index()].json; }
  bool operator==(const SessionRefusal&) const = default;
};

// The coordinator's answer to a session open it will not serve.
struct SessionError {
  // A full sentence for people.
  std::string message;
  std::optional<SessionRefusal> refusal;
  static constexpr std::string_view kName = "SessionError";
  static constexpr auto kFields = wire::fields(wire::field("message", &SessionError::message),
                                               wire::field("refusal", &SessionError::refusal));
  bool operator==(const SessionError&) const = default;
};

// The text of the client library's error for a SessionError:
// "session open refused (Variant): message", or "session assembly failed:
// message" when no refusal came.
std::string session_error_text(const SessionError& e);

// The coordinator's sentence when it will not resume a session: the fixed
// wording of the job variants (ids hyphenated), and "the session cannot
// resume that job (...)" with the debug form for any other refusal.
std::string resume_refusal_text(const SessionRefusal& r);

// The message of the open refused for a node-local data address.
inline constexpr std::string_view kNodeLocalDataMessage =
    "session data assignment may not name a node-local path — the training corpus is declared "
    "by the mesh operator";

// The refusal of an open whose data assignment names a node-local file
// (a Corpus shard_uri or an RlLearner trajectories_uri beginning
// "file://"); nothing when the open may go on. The validation corpus
// address and an RlActor (which names no address) are not examined.
std::optional<SessionError> check_session_data(const SessionOpen& open);

}  // namespace quorvane::protocol
