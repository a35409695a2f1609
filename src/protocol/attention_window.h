// What the model attends to and what it is trained to predict, as part of a
// train step configuration: the attention window over the run
// (`AttentionWindowSchedule`), the separation of documents packed into one
// sequence (`DocumentAttentionMask`) and the multi-token objective
// (`MultiTokenObjectiveWire`).
//
//   AttentionWindowSchedule w = AttentionWindowStaircase{{{100, 512}, {200, 1024}}};
//   if (auto ok = w.validate(); !ok) return ok.error();  // the message, word for word
//
// The schedules and the mask read from JSON as objects tagged by "kind"
// (every field of the variant required) or as ["kind", fields...]; a bare
// string is refused. The window a schedule gives at a step, how the mask is
// applied and how the objective's terms combine are the training stage's.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/record.h"

namespace quorvane::protocol {

// One stage of a staircase: `window` tokens up to step `until_step`.
// Binary: u64 then u32, 12 bytes.
struct AttentionWindowStage {
  uint64_t until_step = 0;
  uint32_t window = 0;

  static constexpr std::string_view kName = "AttentionWindowStage";
  static constexpr auto kFields =
      wire::fields(wire::field("until_step", &AttentionWindowStage::until_step),
                   wire::field("window", &AttentionWindowStage::window));
  bool operator==(const AttentionWindowStage&) const = default;
};

// The window does not change over the run.
struct AttentionWindowConstant {
  static constexpr std::string_view kName = "Constant";
  static constexpr auto kFields = wire::fields();
  bool operator==(const AttentionWindowConstant&) const = default;
};

// The window grows from `initial_window` tokens over `warmup_steps` steps.
struct AttentionWindowLinearWarmup {
  uint32_t initial_window = 0;
  uint64_t warmup_steps = 0;

  static constexpr std::string_view kName = "LinearWarmup";
  static constexpr auto kFields =
      wire::fields(wire::field("initial_window", &AttentionWindowLinearWarmup::initial_window),
                   wire::field("warmup_steps", &AttentionWindowLinearWarmup::warmup_steps));
  bool operator==(const AttentionWindowLinearWarmup&) const = default;
};

// The window changes in stages, in the order of their boundaries.
struct AttentionWindowStaircase {
  std::vector<AttentionWindowStage> stages;

  static constexpr std::string_view kName = "Staircase";
  static constexpr auto kFields =
      wire::fields(wire::field("stages", &AttentionWindowStaircase::stages));
  bool operator==(const AttentionWindowStaircase&) const = default;
};

// Binary: one tag byte (0 constant, 1 linear_warmup, 2 staircase) and the
// variant's fields: 1 byte, 13 bytes, or 5 bytes and 12 per stage.
struct AttentionWindowSchedule
    : std::variant<AttentionWindowConstant, AttentionWindowLinearWarmup, AttentionWindowStaircase> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("AttentionWindowSchedule", wire::alt("Constant", "constant"),
                        wire::alt("LinearWarmup", "linear_warmup"),
                        wire::alt("Staircase", "staircase"))
          .internally_tagged("kind");

  // Success, or the message of the first failing rule: a linear warm-up
  // needs a positive initial window and length; a staircase at least one
  // stage, strictly increasing boundaries (the first at least 1) and
  // positive, nondecreasing windows.
  std::expected<void, std::string> validate() const;
  bool operator==(const AttentionWindowSchedule&) const = default;
};

// No document separation inside a sequence.
struct DocumentMaskDisabled {
  static constexpr std::string_view kName = "Disabled";
  static constexpr auto kFields = wire::fields();
  bool operator==(const DocumentMaskDisabled&) const = default;
};

// The token `token_id` marks the boundaries between packed documents. It is
// not checked against the vocabulary here.
struct DocumentMaskSeparator {
  uint32_t token_id = 0;

  static constexpr std::string_view kName = "Separator";
  static constexpr auto kFields =
      wire::fields(wire::field("token_id", &DocumentMaskSeparator::token_id));
  bool operator==(const DocumentMaskSeparator&) const = default;
};

// Binary: one tag byte (0 disabled, 1 separator) and the token id: 1 or 5 bytes.
struct DocumentAttentionMask : std::variant<DocumentMaskDisabled, DocumentMaskSeparator> {
  using variant::variant;
  static constexpr auto kVariants =
      wire::enumeration("DocumentAttentionMask", wire::alt("Disabled", "disabled"),
                        wire::alt("Separator", "separator"))
          .internally_tagged("kind");
  bool operator==(const DocumentAttentionMask&) const = default;
};

// The training objective: one term per prediction horizon (tokens ahead),
// weighted by the entry of `weights` at the same position. Nothing checks
// that the lengths match. Binary: two counted sequences (u32, f32). The
// default is the next-token objective: horizons [1], weights [1.0].
struct MultiTokenObjectiveWire {
  std::vector<uint32_t> horizons{1};
  std::vector<float> weights{1.0f};

  static constexpr std::string_view kName = "MultiTokenObjectiveWire";
  static constexpr auto kFields =
      wire::fields(wire::field("horizons", &MultiTokenObjectiveWire::horizons),
                   wire::field("weights", &MultiTokenObjectiveWire::weights));
  bool operator==(const MultiTokenObjectiveWire&) const = default;
};

}  // namespace quorvane::protocol
