// The research ledger's table "observability/research.json": findings about
// experiments and commentary on research targets, compact JSON, written
// whole. Readers skip unknown keys; a missing required key or an unknown
// review state fails the whole table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire/record.h"

namespace quorvane::coordinator {

inline constexpr std::string_view kResearchKey = "observability/research.json";

struct Commentary {
  std::string id, target_kind, target_id, author_type, author_id, body, created_at;
  using C = Commentary;
  static constexpr std::string_view kName = "Commentary";
  static constexpr auto kFields = wire::fields(
      wire::field("id", &C::id), wire::field("target_kind", &C::target_kind),
      wire::field("target_id", &C::target_id), wire::field("author_type", &C::author_type),
      wire::field("author_id", &C::author_id), wire::field("body", &C::body),
      wire::field("created_at", &C::created_at));
  bool operator==(const Commentary&) const = default;
};

struct EffectSize {
  std::string direction;
  std::optional<double> magnitude;
  std::optional<std::pair<double, double>> ci;
  bool robust_direction = false;
  using C = EffectSize;
  static constexpr std::string_view kName = "EffectSize";
  static constexpr auto kFields = wire::fields(
      wire::field("direction", &C::direction), wire::field("magnitude", &C::magnitude),
      wire::field("ci", &C::ci), wire::field("robust_direction", &C::robust_direction));
  bool operator==(const EffectSize&) const = default;
};

struct Replication {
  std::map<std::string, std::string> scope_predicate;
  bool held_out = false;
  std::string outcome;
  using C = Replication;
  static constexpr std::string_view kName = "Replication";
  static constexpr auto kFields =
      wire::fields(wire::field("scope_predicate", &C::scope_predicate, wire::kDefault),
                   wire::field("held_out", &C::held_out), wire::field("outcome", &C::outcome));
  bool operator==(const Replication&) const = default;
};

enum class ReviewState : uint8_t { kDraft, kReviewed, kRejected };
constexpr auto wire_enum(ReviewState) {
  return wire::enumeration("ReviewState", wire::alt("Draft", "draft"),
                           wire::alt("Reviewed", "reviewed"), wire::alt("Rejected", "rejected"));
}

struct Finding {
  std::string id, experiment_id, claim, kind, selection_metric;
  std::vector<std::string> objective_metrics, evidence_run_ids;
  EffectSize effect;
  std::string confidence, scope;
  std::map<std::string, std::string> scope_predicate;
  std::vector<std::string> caveats;
  std::vector<Replication> replications;
  std::optional<std::string> cost_note;
  std::string author_type, author_id;
  ReviewState review_state = ReviewState::kDraft;
  std::optional<std::string> reviewed_by, reviewed_at;
  std::vector<std::string> supersedes, contradicts;

  using C = Finding;
  static constexpr std::string_view kName = "Finding";
  static constexpr auto kFields = wire::fields(
      wire::field("id", &C::id), wire::field("experiment_id", &C::experiment_id),
      wire::field("claim", &C::claim), wire::field("kind", &C::kind),
      wire::field("selection_metric", &C::selection_metric),
      wire::field("objective_metrics", &C::objective_metrics, wire::kDefault),
      wire::field("evidence_run_ids", &C::evidence_run_ids, wire::kDefault),
      wire::field("effect", &C::effect), wire::field("confidence", &C::confidence),
      wire::field("scope", &C::scope),
      wire::field("scope_predicate", &C::scope_predicate, wire::kDefault),
      wire::field("caveats", &C::caveats, wire::kDefault),
      wire::field("replications", &C::replications, wire::kDefault),
      wire::field("cost_note", &C::cost_note), wire::field("author_type", &C::author_type),
      wire::field("author_id", &C::author_id),
      wire::field("review_state", &C::review_state, wire::kDefault),
      wire::field("reviewed_by", &C::reviewed_by), wire::field("reviewed_at", &C::reviewed_at),
      wire::field("supersedes", &C::supersedes, wire::kDefault),
      wire::field("contradicts", &C::contradicts, wire::kDefault));
  bool operator==(const Finding&) const = default;
};

struct ResearchState {
  std::vector<Commentary> commentary;
  std::vector<Finding> findings;
  using C = ResearchState;
  static constexpr std::string_view kName = "ResearchState";
  static constexpr auto kFields =
      wire::fields(wire::field("commentary", &C::commentary, wire::kDefault),
                   wire::field("findings", &C::findings, wire::kDefault));
  bool operator==(const ResearchState&) const = default;
};

}  // namespace quorvane::coordinator
