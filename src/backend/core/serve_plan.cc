#include "backend/core/serve_plan.h"

#include <fmt/format.h>

#include <limits>

namespace quorvane::backend {
namespace {

size_t sat_add(size_t a, size_t b) {
  size_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<size_t>::max() : r;
}
size_t sat_mul(size_t a, size_t b) {
  size_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<size_t>::max() : r;
}

std::string opt_id(std::optional<uint32_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

std::string_view message(ServeCapsError e) {
  switch (e) {
    case ServeCapsError::kZeroRows:
      return "serve caps declare zero rows";
    case ServeCapsError::kRetentionWithoutPrefillAt:
      return "serve caps declare prefix retention without prefill_at";
    case ServeCapsError::kCheckpointWithoutPrefillAt:
      return "serve caps declare a prefix checkpoint without prefill_at";
    case ServeCapsError::kMultiTokenManyRows:
      return "serve caps declare multi-token decode with more than one row";
    case ServeCapsError::kMediaChunksUnsupported:
      return "serve caps declare media chunks without media_splice and prefill_at";
  }
  return "";
}

std::expected<void, ServeCapsError> ServeCaps::validate() const {
  if (max_rows == 0) return std::unexpected(ServeCapsError::kZeroRows);
  if (prefix_retention && !prefill_at) {
    return std::unexpected(ServeCapsError::kRetentionWithoutPrefillAt);
  }
  if (prefix_checkpoint && !prefill_at) {
    return std::unexpected(ServeCapsError::kCheckpointWithoutPrefillAt);
  }
  if (multi_token_decode && max_rows != 1) {
    return std::unexpected(ServeCapsError::kMultiTokenManyRows);
  }
  if (media_prefill_at && !(media_splice && prefill_at)) {
    return std::unexpected(ServeCapsError::kMediaChunksUnsupported);
  }
  return {};
}

std::span<const std::vector<uint32_t>> SeamIn::histories() const {
  return std::visit([](const auto& s) { return s.histories; }, value);
}

std::string AdapterBind::message() const {
  if (const auto* n = std::get_if<NotLoaded>(&value)) {
    return fmt::format("adapter {} is not loaded on this stage", n->id);
  }
  const auto& c = std::get<Conflict>(value);
  return fmt::format("the slot is bound to adapter {}; the row names {}", opt_id(c.bound),
                     opt_id(c.wanted));
}

std::string PlanError::message() const {
  switch (kind) {
    case Kind::kNotClosed:
      return "plan not closed with end(): its sampling params and rows disagree";
    case Kind::kTooManyRows:
      return fmt::format("plan has {} rows for a {}-row slot", a, b);
    case Kind::kOutsideSlot:
      return fmt::format("row {} is outside the {}-row slot", a, b);
    case Kind::kDuplicate:
      return fmt::format("row {} appears twice in one step", a);
    case Kind::kNoTokens:
      return fmt::format("row {} queries no tokens", a);
    case Kind::kNoPrefillAt:
      return fmt::format("row {} prefills at {} or in chunks on a stage without prefill_at", a, b);
    case Kind::kNoSeamPrefillAt:
      return fmt::format("row {} prefills a split chunk at {} on a stage without seam_prefill_at",
                         a, b);
    case Kind::kSamplesMidPrompt:
      return fmt::format("row {} samples a chunk that does not end its prompt", a);
    case Kind::kNoMediaPrefillAt:
      return fmt::format("row {} splices media into a chunk on a stage without media_prefill_at",
                         a);
    case Kind::kMissingMedia:
      return fmt::format("row {} names media the seam does not carry", a);
    case Kind::kDecodeLen:
      return fmt::format("row {} decodes {} tokens; a decode feeds one", a, b);
    case Kind::kDecodeWithoutParams:
      return fmt::format("row {} decodes without sampling params", a);
    case Kind::kDrawMismatch:
      return fmt::format("sampled row {} has a draw that does not match its params", a);
    case Kind::kNoMultiTokenDecode:
      return fmt::format("row {} speculates on a stage without multi-token decode", a);
    case Kind::kSpeculativeNotGreedy:
      return fmt::format("row {} speculates with non-greedy sampling", a);
    case Kind::kNoScoring:
      return fmt::format("row {} scores on a stage that does not declare scoring", a);
    case Kind::kScoreTooShort:
      return fmt::format("row {} scores {} tokens; scoring needs at least two", a, b);
    case Kind::kScoringMixed:
      return "a scoring plan holds only scoring rows, and no other plan holds one";
    case Kind::kSeamValues:
      return fmt::format("the seam carries {} input values for {}", a, b);
    case Kind::kSeamNoWidth:
      return "the hidden seam has no width";
    case Kind::kTokensFromHidden:
      return fmt::format("row {} wants tokens from a plan that hands on hidden states", a);
    case Kind::kNotServed:
      return fmt::format("row {}: {} is not served yet", a, text);
    case Kind::kHistories:
      return fmt::format("the seam carries {} histories for {} sampled rows", a, b);
    case Kind::kContract:
      return fmt::format("step output breaks the contract: {}", text);
    case Kind::kAdapterUnsupported:
      return fmt::format("row {} names an adapter this stage cannot generate with", a);
    case Kind::kAdapterBind:
      return fmt::format("row {}: {}", a, detail);
  }
  return "";
}

bool same_sampling(const protocol::SamplingParams& a, const protocol::SamplingParams& b) {
  return static_cast<const protocol::SamplingParamsFields&>(a) ==
         static_cast<const protocol::SamplingParamsFields&>(b);
}

// ---- StepPlan --------------------------------------------------------------

StepPlan::StepPlan(ServeCaps caps, size_t slot_rows, PlanYield yields)
    : caps_(std::move(caps)), slot_rows_(slot_rows), yields_(yields) {}

void StepPlan::begin_step(size_t slot_rows, PlanYield yields) {
  if (slot_rows != slot_rows_ || yields != yields_) {
    *this = StepPlan(caps_, slot_rows, yields);
    return;
  }
  // Only the previous step's rows are marked: clear just their words.
  for (const PlanRow& r : rows_) {
    const size_t word = r.row / 64;
    if (r.row < slot_rows_ && word < seen_.size()) seen_[word] = 0;
  }
  rows_.clear();
  draws_.clear();
  params_used_ = 0;
  duplicate_.reset();
}

void StepPlan::push_with(size_t row, size_t at, size_t len, RowOp op,
                         std::optional<PlanSampling> sampling, std::optional<uint32_t> adapter) {
  std::optional<uint32_t> index;
  if (sampling && sampling->params != nullptr) {
    const size_t i = params_used_;
    if (i < params_.size()) {
      if (!same_sampling(params_[i], *sampling->params)) {
        params_[i] = *sampling->params;
        ++params_rewrites_;
      }
    } else {
      params_.push_back(*sampling->params);
      ++params_rewrites_;
    }
    draws_.push_back(sampling->draw);
    ++params_used_;
    index = static_cast<uint32_t>(i);
  }
  if (row < slot_rows_) {
    const size_t word = row / 64;
    if (word >= seen_.size()) seen_.resize(word + 1, 0);
    const uint64_t bit = uint64_t{1} << (row % 64);
    if ((seen_[word] & bit) != 0 && !duplicate_) duplicate_ = row;
    seen_[word] |= bit;
  }
  rows_.push_back(PlanRow{index, adapter, op, row, at, len});
}

void StepPlan::end() {
  if (params_.size() > params_used_) params_.resize(params_used_);
}

std::expected<void, PlanError> StepPlan::validate(const SeamIn& seam) const {
  using K = PlanError::Kind;
  auto fail = [](PlanError e) { return std::unexpected(std::move(e)); };
  if (params_.size() != params_used_) return fail(PlanError::of(K::kNotClosed));
  if (rows_.size() > slot_rows_)
    return fail(PlanError::of(K::kTooManyRows, rows_.size(), slot_rows_));
  if (duplicate_) return fail(PlanError::of(K::kDuplicate, *duplicate_));

  const bool hidden_in = seam.is_hidden();
  const bool hidden_seam = hidden_in || yields_ == PlanYield::kHidden;
  size_t total = 0;
  bool needs_histories = false;
  for (const PlanRow& r : rows_) {
    if (r.row >= slot_rows_) return fail(PlanError::of(K::kOutsideSlot, r.row, slot_rows_));
    if (r.len == 0) return fail(PlanError::of(K::kNoTokens, r.row));
    total = sat_add(total, r.len);
    const bool samples = r.params.has_value();
    if (yields_ == PlanYield::kHidden &&
        (samples || (r.op.kind == RowKind::kSpeculative && !samples))) {
      return fail(PlanError::of(K::kTokensFromHidden, r.row));
    }
    if (samples && r.op.kind != RowKind::kSpeculative) needs_histories = true;
    const bool ends = r.op.last != 0;
    switch (r.op.kind) {
      case RowKind::kPrefill:
        if (r.at != 0) {
          if (hidden_seam && !caps_.seam_prefill_at) {
            return fail(PlanError::of(K::kNoSeamPrefillAt, r.row, r.at));
          }
          if (!caps_.prefill_at) return fail(PlanError::of(K::kNoPrefillAt, r.row, r.at));
        } else if (!ends) {
          if (hidden_seam && !caps_.seam_prefill_at) {
            return fail(PlanError::of(K::kNoSeamPrefillAt, r.row, 0));
          }
          if (!caps_.prefill_at) return fail(PlanError::of(K::kNoPrefillAt, r.row, 0));
        }
        if (samples && !ends) return fail(PlanError::of(K::kSamplesMidPrompt, r.row));
        break;
      case RowKind::kMedia: {
        const bool whole = r.at == 0 && ends;
        if (!whole && !(caps_.media_prefill_at && !hidden_seam)) {
          return fail(PlanError::of(K::kNoMediaPrefillAt, r.row));
        }
        const auto* tokens = std::get_if<SeamIn::Tokens>(&seam.value);
        if (hidden_in || tokens == nullptr || r.op.arg >= tokens->media.size()) {
          return fail(PlanError::of(K::kMissingMedia, r.row));
        }
        if (samples && !ends) return fail(PlanError::of(K::kSamplesMidPrompt, r.row));
        break;
      }
      case RowKind::kScore:
        if (yields_ != PlanYield::kScores) return fail(PlanError::of(K::kScoringMixed));
        if (!caps_.scoring) return fail(PlanError::of(K::kNoScoring, r.row));
        if (hidden_in) return fail(PlanError::not_served(r.row, "scoring on a hidden seam"));
        if (r.at != 0) {
          return fail(PlanError::not_served(r.row, "scoring from a non-zero position"));
        }
        if (r.len == 1) return fail(PlanError::of(K::kScoreTooShort, r.row, 1));
        if (samples) return fail(PlanError::not_served(r.row, "a scoring row that samples"));
        break;
      case RowKind::kDecode:
      case RowKind::kSpeculative:
        if (yields_ == PlanYield::kScores) return fail(PlanError::of(K::kScoringMixed));
        if (r.len != 1) return fail(PlanError::of(K::kDecodeLen, r.row, r.len));
        if (!samples && yields_ != PlanYield::kHidden) {
          return fail(PlanError::of(K::kDecodeWithoutParams, r.row));
        }
        if (r.op.kind == RowKind::kSpeculative && samples) {
          if (hidden_in) return fail(PlanError::not_served(r.row, "speculation on a hidden seam"));
          if (!caps_.multi_token_decode) {
            return fail(PlanError::of(K::kNoMultiTokenDecode, r.row));
          }
          const auto& p = params_[*r.params];
          if (p.temperature != 0.0f || p.repetition_penalty != 1.0f) {
            return fail(PlanError::of(K::kSpeculativeNotGreedy, r.row));
          }
        }
        break;
    }
  }

  const size_t draws_checked = std::min(draws_.size(), params_used_);
  for (size_t i = 0; i < draws_checked; ++i) {
    if (draws_[i].has_value() != (params_[i].temperature != 0.0f)) {
      return fail(PlanError::of(K::kDrawMismatch, i));
    }
  }

  if (const auto* h = std::get_if<SeamIn::Hidden>(&seam.value)) {
    if (h->width == 0) return fail(PlanError::of(K::kSeamNoWidth));
    const size_t need = sat_mul(total, h->width);
    if (need != h->values.size()) {
      return fail(PlanError::of(K::kSeamValues, h->values.size(), need));
    }
  } else {
    const auto& t = std::get<SeamIn::Tokens>(seam.value);
    if (total != t.ids.size()) return fail(PlanError::of(K::kSeamValues, t.ids.size(), total));
  }

  const size_t h = seam.histories().size();
  if (!(h == params_used_ || (h == 0 && !needs_histories))) {
    return fail(PlanError::of(K::kHistories, h, params_used_));
  }
  return {};
}

// ---- SeamOut ---------------------------------------------------------------

void SeamOut::begin() {
  outcomes.clear();
  tokens.clear();
  hidden.clear();
  scores.clear();
  errors.clear();
  width = 0;
  mixed_widths = false;
}

void SeamOut::set_scores(size_t index, std::span<const TokenScore> row_scores) {
  const size_t start = scores.size();
  scores.insert(scores.end(), row_scores.begin(), row_scores.end());
  outcomes[index] = RowOutcome::scores(start, row_scores.size());
}

void SeamOut::fail_rows(std::span<const size_t> plan_rows, BackendError err) {
  const size_t e = errors.size();
  errors.push_back(std::move(err));
  for (size_t i : plan_rows) outcomes[i] = RowOutcome::error(e);
}

std::expected<void, PlanError> SeamOut::check(const StepPlan& plan) const {
  auto breach = [](std::string_view what) { return std::unexpected(PlanError::contract(what)); };
  const auto& rows = plan.rows();
  if (outcomes.size() != rows.size()) return breach("one outcome per plan row");
  if (mixed_widths) return breach("hidden rows of different widths");
  using OK = RowOutcome::Kind;
  for (size_t i = 0; i < rows.size(); ++i) {
    const RowOutcome& o = outcomes[i];
    const PlanRow& r = rows[i];
    if (o.kind == OK::kNonFinite) continue;
    if (o.kind == OK::kError) {
      if (o.a >= errors.size()) return breach("error index out of bounds");
      continue;
    }
    switch (plan.yields()) {
      case PlanYield::kHidden:
        if (o.kind == OK::kNone || o.kind == OK::kTokens) {
          return breach("no hidden states for a row");
        }
        if (o.kind == OK::kScores) return breach("scores from a plan that does not score");
        if (o.b != r.len) return breach("hidden states for every query position");
        if (sat_add(o.a, sat_mul(o.b, width)) > hidden.size()) {
          return breach("hidden range out of bounds");
        }
        break;
      case PlanYield::kScores:
        if (o.kind != OK::kScores) return breach("no scores for a row");
        if (o.b != r.len - 1) return breach("a score for every scored position");
        if (size_t{o.a} + o.b > scores.size()) return breach("score range out of bounds");
        break;
      case PlanYield::kTokens:
        if (o.kind == OK::kNone) {
          if (r.params) return breach("no token for a sampled row");
          break;
        }
        if (o.kind == OK::kTokens) {
          if (!r.params) return breach("tokens for a row that samples none");
          if (o.b == 0 || size_t{o.a} + o.b > tokens.size()) {
            return breach("token range out of bounds");
          }
          if (o.b != 1 && r.op.kind != RowKind::kSpeculative) {
            return breach("one token per non-speculative row");
          }
          break;
        }
        if (o.kind == OK::kHidden) return breach("hidden states from a plan that yields tokens");
        return breach("scores from a plan that does not score");
    }
  }
  return {};
}

}  // namespace quorvane::backend
