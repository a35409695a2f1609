// Serving step plans: the contract between the inference engine and one
// stage for one step of one serving slot. The engine pushes rows into a
// reused `StepPlan`, closes it with `end`, checks it with `validate` against
// the step's input (`SeamIn`), lets the stage fill a `SeamOut`, and checks
// that with `SeamOut::check` before it uses any of it.
//
//   StepPlan plan(stage.serve_caps(), slot_rows, PlanYield::kTokens);
//   plan.begin_step(slot_rows, PlanYield::kTokens);
//   plan.push_with(row, pos, 1, RowOp::decode(), PlanSampling{&params, draw}, std::nullopt);
//   plan.end();
//   if (auto e = plan.validate(seam); !e) return e.error();   // PlanError
//   out.begin();
//   if (auto e = stage.execute_plan(plan, seam, out); !e) return e.error();
//   if (auto e = out.check(plan); !e) return e.error();
//
// Plans and outputs are reused step after step so that a steady decode step
// allocates nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "backend/core/sampler.h"
#include "backend/error/backend_error.h"
#include "protocol/sampling_params.h"

namespace quorvane::backend {

class MediaEmbeds;

// How several rows run on a stage.
enum class RowExec : uint8_t { kBatched = 0, kSerial = 1 };

// Sampling on the device: argmax, stochastic.
struct DeviceSampling {
  bool greedy = false;
  bool sampled = false;
  bool operator==(const DeviceSampling&) const = default;
};

// The first contradiction found in a `ServeCaps`.
enum class ServeCapsError : uint8_t {
  kZeroRows,                    // "serve caps declare zero rows"
  kRetentionWithoutPrefillAt,   // "serve caps declare prefix retention without prefill_at"
  kCheckpointWithoutPrefillAt,  // "serve caps declare a prefix checkpoint without prefill_at"
  kMultiTokenManyRows,          // "serve caps declare multi-token decode with more than one row"
  kMediaChunksUnsupported,  // "serve caps declare media chunks without media_splice and prefill_at"
};
std::string_view message(ServeCapsError e);

// What a stage can do when serving.
struct ServeCaps {
  size_t max_rows = 1;
  RowExec rows = RowExec::kSerial;
  bool prefill_at = false;
  bool seam_prefill_at = false;
  bool pipelined_greedy_decode = false;
  DeviceSampling device_sampling;
  bool prefix_retention = false;
  bool prefix_checkpoint = false;
  bool media_splice = false;
  bool media_prefill_at = false;
  bool scoring = false;
  bool multi_token_decode = false;
  std::optional<size_t> max_positions;

  // The first contradiction, in the order of `ServeCapsError`.
  std::expected<void, ServeCapsError> validate() const;
  bool operator==(const ServeCaps&) const = default;
};

// One scored position of a prompt: the top alternatives (highest logit
// first) and the log-probability of the token that actually follows.
struct TokenScore {
  std::vector<std::pair<uint32_t, float>> top;
  float logprob = 0;
  bool operator==(const TokenScore&) const = default;
};

// What a whole step must produce.
enum class PlanYield : uint8_t { kTokens = 0, kHidden = 1, kScores = 2 };

enum class RowKind : uint8_t {
  kPrefill = 0,
  kMedia = 1,
  kDecode = 2,
  kSpeculative = 3,
  kScore = 4
};

// What one row does: its kind, whether the chunk ends its prompt (`last`),
// and `arg` (the media index of a media row, the alternatives wanted by a
// scoring row).
struct RowOp {
  RowKind kind = RowKind::kPrefill;
  uint8_t last = 0;
  uint32_t arg = 0;

  static RowOp prefill(bool last) { return {RowKind::kPrefill, uint8_t{last}, 0}; }
  static RowOp media(uint32_t index, bool last) { return {RowKind::kMedia, uint8_t{last}, index}; }
  static RowOp decode() { return {RowKind::kDecode, 0, 0}; }
  static RowOp speculative() { return {RowKind::kSpeculative, 0, 0}; }
  static RowOp score(uint32_t alternatives) { return {RowKind::kScore, 0, alternatives}; }
  bool operator==(const RowOp&) const = default;
};

struct PlanRow {
  std::optional<uint32_t> params;   // index into the plan's params and draws
  std::optional<uint32_t> adapter;  // absent for the base model
  RowOp op;
  size_t row = 0;  // slot row
  size_t at = 0;   // first position fed
  size_t len = 0;  // positions fed
  bool operator==(const PlanRow&) const = default;
};

// The sampling of one pushed row: its parameters and optional draw.
struct PlanSampling {
  const protocol::SamplingParams* params = nullptr;
  std::optional<float> draw;
};

// A step's input, borrowed for the step.
struct SeamIn {
  struct Tokens {
    std::span<const uint32_t> ids;  // rows' inputs concatenated in row order
    std::span<const MediaEmbeds* const> media;
    std::span<const std::vector<uint32_t>> histories;  // one per sampled row
  };
  struct Hidden {
    std::span<const float> values;  // row after row, position after position
    std::span<const std::vector<uint32_t>> histories;
    size_t width = 0;  // values per position
  };
  std::variant<Tokens, Hidden> value;

  bool is_hidden() const { return std::holds_alternative<Hidden>(value); }
  std::span<const std::vector<uint32_t>> histories() const;
};

// One row's result: a kind and two words.
struct RowOutcome {
  enum class Kind : uint32_t {
    kNone = 0,
    kTokens = 1,     // start in `tokens`, count
    kHidden = 2,     // start in `hidden` (values), positions
    kNonFinite = 3,  // -, position of the first non-finite logit where known
    kError = 4,      // index into `errors`
    kScores = 5,     // start in `scores`, count
  };
  Kind kind = Kind::kNone;
  uint32_t a = 0;
  uint32_t b = 0;

  static RowOutcome none() { return {}; }
  static RowOutcome tokens(size_t start, size_t count) { return make(Kind::kTokens, start, count); }
  static RowOutcome hidden(size_t start, size_t positions) {
    return make(Kind::kHidden, start, positions);
  }
  static RowOutcome non_finite(size_t position) { return make(Kind::kNonFinite, 0, position); }
  static RowOutcome error(size_t index) { return make(Kind::kError, index, 0); }
  static RowOutcome scores(size_t start, size_t count) { return make(Kind::kScores, start, count); }
  bool operator==(const RowOutcome&) const = default;

 private:
  static RowOutcome make(Kind k, size_t a, size_t b) {
    return {k, static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
  }
};

// A device decoder's refusal to bind a row's adapter.
struct AdapterBind {
  struct NotLoaded {
    uint32_t id = 0;
  };
  struct Conflict {
    std::optional<uint32_t> bound;
    std::optional<uint32_t> wanted;
  };
  std::variant<NotLoaded, Conflict> value;

  // "adapter 3 is not loaded on this stage";
  // "the slot is bound to adapter Some(1); the row names None".
  std::string message() const;
};

// Every refusal of a serving step: plan validation, the output contract and
// the stage's own adapter refusals.
struct PlanError {
  enum class Kind : uint8_t {
    kNotClosed,
    kTooManyRows,           // a rows, b slot_rows
    kOutsideSlot,           // a row, b slot_rows
    kDuplicate,             // a row
    kNoTokens,              // a row
    kNoPrefillAt,           // a row, b at
    kNoSeamPrefillAt,       // a row, b at
    kSamplesMidPrompt,      // a row
    kNoMediaPrefillAt,      // a row
    kMissingMedia,          // a row
    kDecodeLen,             // a row, b len
    kDecodeWithoutParams,   // a row
    kDrawMismatch,          // a sampled-row index
    kNoMultiTokenDecode,    // a row
    kSpeculativeNotGreedy,  // a row
    kNoScoring,             // a row
    kScoreTooShort,         // a row, b len
    kScoringMixed,
    kSeamValues,  // a values carried, b values needed
    kSeamNoWidth,
    kTokensFromHidden,    // a row
    kNotServed,           // a row, text
    kHistories,           // a histories, b sampled rows
    kContract,            // text
    kAdapterUnsupported,  // a row
    kAdapterBind,         // a row, detail (the AdapterBind text)
  };
  Kind kind = Kind::kNotClosed;
  size_t a = 0;
  size_t b = 0;
  std::string_view text;  // static text of kNotServed and kContract
  std::string detail;     // the AdapterBind text of kAdapterBind

  static PlanError of(Kind k, size_t a = 0, size_t b = 0) { return {k, a, b, {}, {}}; }
  static PlanError not_served(size_t row, std::string_view what) {
    return {Kind::kNotServed, row, 0, what, {}};
  }
  static PlanError contract(std::string_view what) { return {Kind::kContract, 0, 0, what, {}}; }
  static PlanError adapter_bind(size_t row, const AdapterBind& b) {
    return {Kind::kAdapterBind, row, 0, {}, b.message()};
  }

  std::string message() const;
  bool operator==(const PlanError&) const = default;
};

// The per-row executor's working lists, kept in `SeamOut` between steps.
namespace per_row {
struct Scratch {
  std::vector<size_t> offsets;  // start of every plan row in the seam
  std::vector<size_t> plan_rows;
  std::vector<size_t> slot_rows;
  std::vector<size_t> positions;
  std::vector<float> input;
  std::vector<uint32_t> shape;
  std::vector<float> out_values;
  std::vector<uint32_t> out_shape;
  std::vector<RowSample> samples;
  std::vector<std::vector<TokenScore>> scores;
  // Copies gathered when the decode rows' parameter indices aren't consecutive.
  std::vector<protocol::SamplingParams> params;
  std::vector<std::vector<uint32_t>> histories;
  std::vector<std::optional<float>> draws;
  std::vector<std::optional<uint32_t>> adapters;
};
}  // namespace per_row

// The native path's working lists, kept in `SeamOut` between steps.
namespace native {
// One row handed to a device decoder's seam step, built by the stage.
struct SeamRow {
  size_t plan_row = 0;
  size_t row = 0;
  size_t at = 0;
  size_t len = 0;
  size_t offset = 0;  // first input position in the seam
  bool last = false;  // the chunk ends its prompt
  bool decode = false;
};
struct Scratch {
  std::vector<SeamRow> rows;
  std::vector<float> hidden;
  std::vector<float> logits;
  std::vector<uint32_t> tokens;
  std::vector<size_t> decode_rows;  // plan indices of the decode rows
  // Copies gathered when the decode rows' parameter indices aren't consecutive.
  std::vector<protocol::SamplingParams> params;
  std::vector<std::vector<uint32_t>> histories;
  std::vector<std::optional<float>> draws;
};
}  // namespace native

class StepPlan;

// A stage's output for one step, owned by the engine and reused.
struct SeamOut {
  std::vector<RowOutcome> outcomes;
  std::vector<uint32_t> tokens;
  std::vector<float> hidden;
  std::vector<TokenScore> scores;
  std::vector<BackendError> errors;
  per_row::Scratch per_row_scratch;
  native::Scratch native_scratch;
  size_t width = 0;
  bool mixed_widths = false;

  // Empties the output lists (the scratch lists are kept).
  void begin();
  // Appends a row's scores and points outcome `index` at them.
  void set_scores(size_t index, std::span<const TokenScore> row_scores);
  // Records `err` once and points each listed outcome at it.
  void fail_rows(std::span<const size_t> plan_rows, BackendError err);
  // Checks the output against the plan; the first breach of the contract.
  std::expected<void, PlanError> check(const StepPlan& plan) const;
};

class StepPlan {
 public:
  StepPlan(ServeCaps caps, size_t slot_rows, PlanYield yields);

  // Starts a step: with the same slot size and yield, clears the previous
  // step's rows and marks but keeps the parameter entries; otherwise the
  // plan is created anew.
  void begin_step(size_t slot_rows, PlanYield yields);
  // Appends one row. Never fails; `validate` finds the problems.
  void push_with(size_t row, size_t at, size_t len, RowOp op, std::optional<PlanSampling> sampling,
                 std::optional<uint32_t> adapter);
  // Drops the parameter entries beyond this step's sampled rows.
  void end();
  // The first violation of the plan's rules against its caps and the seam.
  std::expected<void, PlanError> validate(const SeamIn& seam) const;

  const ServeCaps& caps() const { return caps_; }
  const std::vector<PlanRow>& rows() const { return rows_; }
  // This step's parameter entries.
  std::span<const protocol::SamplingParams> params() const {
    return std::span(params_).first(std::min(params_.size(), params_used_));
  }
  const std::vector<std::optional<float>>& draws() const { return draws_; }
  size_t slot_rows() const { return slot_rows_; }
  size_t params_used() const { return params_used_; }
  size_t params_rewrites() const { return params_rewrites_; }
  std::optional<size_t> duplicate() const { return duplicate_; }
  PlanYield yields() const { return yields_; }
  // Every parameter entry held, this step's and those left from earlier ones.
  size_t params_held() const { return params_.size(); }

 private:
  ServeCaps caps_;
  std::optional<size_t> duplicate_;
  std::vector<PlanRow> rows_;
  std::vector<protocol::SamplingParams> params_;
  std::vector<std::optional<float>> draws_;
  std::vector<uint64_t> seen_;
  size_t slot_rows_ = 0;
  size_t params_used_ = 0;
  size_t params_rewrites_ = 0;
  PlanYield yields_ = PlanYield::kTokens;
};

// Field-by-field equality of sampling parameters, floats by value (a NaN
// never equals anything).
bool same_sampling(const protocol::SamplingParams& a, const protocol::SamplingParams& b);

}  // namespace quorvane::backend
