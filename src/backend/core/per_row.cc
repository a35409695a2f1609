#include "backend/core/per_row.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cmath>
#include <limits>

#include "backend/core/sampler.h"
#include "backend/core/stage.h"

namespace quorvane::backend::per_row {
namespace {

bool op_matches(const RowOp& have, const RowOp& want) {
  if (have.kind != want.kind) return false;
  switch (want.kind) {
    case RowKind::kPrefill:
      return have.last == want.last;
    case RowKind::kScore:
      return have.arg == want.arg;
    case RowKind::kMedia:
      return have.arg == want.arg && have.last == want.last;
    case RowKind::kDecode:
    case RowKind::kSpeculative:
      return true;
  }
  return false;
}

// The batch tensor built from the scratch's input and shape lists, and back,
// so that their memory is reused step after step.
Tensor take_tensor(Scratch& s) {
  Tensor t;
  t.shape = std::move(s.shape);
  t.data = std::move(s.input);
  return t;
}
void give_back(Scratch& s, Tensor& t) {
  s.shape = std::move(t.shape);
  s.input = std::move(t.data);
}

}  // namespace

Seam::Seam(const SeamIn& seam) {
  if (const auto* h = std::get_if<SeamIn::Hidden>(&seam.value)) {
    values_ = h->values;
    width_ = h->width;
    hidden_ = true;
  } else {
    ids_ = std::get<SeamIn::Tokens>(seam.value).ids;
  }
}

void Seam::extend(std::vector<float>& buf, size_t start, size_t count) const {
  if (hidden_) {
    auto s = values_.subspan(start * width_, count * width_);
    buf.insert(buf.end(), s.begin(), s.end());
  } else {
    for (uint32_t id : ids_.subspan(start, count)) buf.push_back(static_cast<float>(id));
  }
}

void prefill_row(SeamOut& out, const StepPlan& plan,
                 std::span<const std::vector<uint32_t>> histories, size_t index, const PlanRow& row,
                 std::span<const float> data, size_t width) {
  switch (plan.yields()) {
    case PlanYield::kHidden: {
      if (width != 0 && data.size() / width == row.len && data.size() % width == 0) {
        const size_t start = out.hidden.size();
        out.hidden.insert(out.hidden.end(), data.begin(), data.end());
        if (out.width == 0) {
          out.width = width;
        } else if (out.width != width) {
          out.mixed_widths = true;
        }
        out.outcomes[index] = RowOutcome::hidden(start, row.len);
      } else {
        std::array<size_t, 1> one{index};
        out.fail_rows(
            one, BackendError::io(fmt::format("prefill returned {} hidden values for {} positions",
                                              data.size(), row.len)));
      }
      return;
    }
    case PlanYield::kScores: {
      std::array<size_t, 1> one{index};
      out.fail_rows(one, BackendError::io("a prefill row in a scoring plan"));
      return;
    }
    case PlanYield::kTokens:
      break;
  }
  if (data.empty()) {
    out.outcomes[index] = RowOutcome::non_finite(0);
    return;
  }
  for (size_t i = 0; i < data.size(); ++i) {
    if (!(std::fabs(data[i]) <= std::numeric_limits<float>::max())) {
      out.outcomes[index] = RowOutcome::non_finite(i);
      return;
    }
  }
  if (!row.params) {
    out.outcomes[index] = RowOutcome::none();
    return;
  }
  const auto& p = plan.params()[*row.params];
  std::span<const uint32_t> history;
  if (*row.params < histories.size()) history = histories[*row.params];
  uint32_t token;
  if (p.temperature != 0.0f || (!history.empty() && p.repetition_penalty != 1.0f)) {
    auto s = infer::sample_with_draw(data, p, history, plan.draws()[*row.params]);
    if (!s) {
      std::array<size_t, 1> one{index};
      out.fail_rows(one, BackendError::io(std::string(infer::message(s.error()))));
      return;
    }
    token = s->token;
  } else {
    token = infer::argmax_first(data);
  }
  out.outcomes[index] = RowOutcome::tokens(out.tokens.size(), 1);
  out.tokens.push_back(token);
}

void collect(Scratch& s, const StepPlan& plan, RowOp op, const Seam& seam) {
  s.plan_rows.clear();
  s.slot_rows.clear();
  s.positions.clear();
  s.input.clear();
  const auto& rows = plan.rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!op_matches(rows[i].op, op)) continue;
    s.plan_rows.push_back(i);
    s.slot_rows.push_back(rows[i].row);
    s.positions.push_back(rows[i].at);
    seam.extend(s.input, s.offsets[i], 1);
  }
  s.shape.assign({static_cast<uint32_t>(s.plan_rows.size()), 1});
  if (seam.hidden()) s.shape.push_back(static_cast<uint32_t>(seam.width()));
}

std::expected<void, PlanError> execute(Stage& stage, const StepPlan& plan, const SeamIn& seam_in,
                                       SeamOut& out, bool adapters_bound) {
  const auto& rows = plan.rows();
  if (!adapters_bound) {
    for (const PlanRow& r : rows) {
      if (r.adapter && r.op.kind != RowKind::kScore) {
        return std::unexpected(PlanError::of(PlanError::Kind::kAdapterUnsupported, r.row));
      }
    }
  }
  out.begin();
  out.outcomes.assign(rows.size(), RowOutcome::none());
  Scratch s = std::move(out.per_row_scratch);
  s.offsets.clear();
  size_t offset = 0;
  for (const PlanRow& r : rows) {
    s.offsets.push_back(offset);
    offset += r.len;
  }
  const Seam seam(seam_in);
  const auto histories = seam_in.histories();
  const size_t slot_rows = plan.slot_rows();

  // Prompt rows, in plan order.
  if (seam.hidden()) {
    const size_t width = seam.width();
    for (size_t i = 0; i < rows.size();) {
      const PlanRow& r = rows[i];
      if (r.op.kind != RowKind::kPrefill) {
        ++i;
        continue;
      }
      if (!(r.at == 0 && r.op.last == 1)) {
        std::array<size_t, 1> one{i};
        out.fail_rows(one, BackendError::unimplemented("a prompt chunk on a hidden seam"));
        ++i;
        continue;
      }
      // A batch of consecutive whole prompts of the same length.
      s.plan_rows.clear();
      s.slot_rows.clear();
      s.input.clear();
      size_t j = i;
      while (j < rows.size() && rows[j].op.kind == RowKind::kPrefill && rows[j].at == 0 &&
             rows[j].op.last == 1 && rows[j].len == r.len) {
        s.plan_rows.push_back(j);
        s.slot_rows.push_back(rows[j].row);
        seam.extend(s.input, s.offsets[j], rows[j].len);
        ++j;
      }
      i = j;
      const size_t n = s.plan_rows.size();
      Tensor in = take_tensor(s);
      in.shape.assign(
          {static_cast<uint32_t>(n), static_cast<uint32_t>(r.len), static_cast<uint32_t>(width)});
      auto res = stage.infer_prefill_rows(in, s.slot_rows, slot_rows);
      give_back(s, in);
      if (!res) {
        out.fail_rows(s.plan_rows, std::move(res.error()));
        continue;
      }
      const auto& shape = res->shape;
      size_t size = 0;
      size_t w = 0;
      if (plan.yields() == PlanYield::kHidden) {
        w = shape.empty() ? 0 : shape.back();
        size = r.len * w;
      } else if (plan.yields() == PlanYield::kTokens) {
        size = shape.size() > 1 ? shape[1] : 0;
      }
      if (plan.yields() == PlanYield::kScores || size == 0 || res->data.size() != n * size) {
        out.fail_rows(s.plan_rows,
                      BackendError::io(fmt::format(
                          "batched prefill returned shape [{}] (data_len={}) for {} rows",
                          fmt::join(shape, ", "), res->data.size(), n)));
        continue;
      }
      if (plan.yields() == PlanYield::kHidden && w != 0 && size % w == 0 && out.hidden.empty()) {
        std::swap(out.hidden, res->data);
        out.width = w;
        for (size_t k = 0; k < n; ++k) {
          out.outcomes[s.plan_rows[k]] = RowOutcome::hidden(k * size, size / w);
        }
        continue;
      }
      for (size_t k = 0; k < n; ++k) {
        const size_t pi = s.plan_rows[k];
        prefill_row(out, plan, histories, pi, rows[pi],
                    std::span(res->data).subspan(k * size, size),
                    plan.yields() == PlanYield::kHidden ? w : 0);
      }
    }
  } else {
    const auto& tokens = std::get<SeamIn::Tokens>(seam_in.value);
    for (size_t i = 0; i < rows.size(); ++i) {
      const PlanRow& r = rows[i];
      if (r.op.kind != RowKind::kPrefill && r.op.kind != RowKind::kMedia) continue;
      Tensor in = take_tensor(s);
      in.shape.assign({1, static_cast<uint32_t>(r.len)});
      in.data.clear();
      seam.extend(in.data, s.offsets[i], r.len);
      Result<Tensor> res = [&]() -> Result<Tensor> {
        if (r.op.kind == RowKind::kMedia) {
          // Validation guarantees the index; an unvalidated plan fails the row.
          if (r.op.arg >= tokens.media.size() || tokens.media[r.op.arg] == nullptr) {
            return std::unexpected(BackendError::io("a media row names media the seam lacks"));
          }
          return stage.infer_prefill_row_mm(in, tokens.media[r.op.arg], r.row, slot_rows, r.at);
        }
        if (r.op.last == 1 && r.at == 0) return stage.infer_prefill_row(in, r.row, slot_rows);
        return stage.infer_prefill_row_at(in, r.row, slot_rows, r.at);
      }();
      give_back(s, in);
      if (!res) {
        std::array<size_t, 1> one{i};
        out.fail_rows(one, std::move(res.error()));
        continue;
      }
      const size_t e = res->shape.empty() ? 0 : res->shape.back();
      if (plan.yields() == PlanYield::kHidden && e != 0 && res->data.size() == r.len * e &&
          out.hidden.empty()) {
        std::swap(out.hidden, res->data);
        out.width = e;
        out.outcomes[i] = RowOutcome::hidden(0, out.hidden.size() / e);
        continue;
      }
      prefill_row(out, plan, histories, i, r, res->data,
                  plan.yields() == PlanYield::kHidden ? e : 0);
    }
  }

  // Decode rows, one batch.
  collect(s, plan, RowOp::decode(), seam);
  if (const size_t n = s.plan_rows.size(); n > 0) {
    Tensor in = take_tensor(s);
    switch (plan.yields()) {
      case PlanYield::kHidden: {
        auto res = stage.infer_decode_rows_into(in, s.slot_rows, s.positions, slot_rows,
                                                s.out_shape, s.out_values);
        if (!res) {
          out.fail_rows(s.plan_rows, std::move(res.error()));
          break;
        }
        const size_t g = s.out_shape.empty() ? 0 : s.out_shape.back();
        if (g == 0 || s.out_values.size() != n * g) {
          out.fail_rows(s.plan_rows, BackendError::io(fmt::format(
                                         "decode returned shape [{}] (data_len={}) for {} rows",
                                         fmt::join(s.out_shape, ", "), s.out_values.size(), n)));
          break;
        }
        if (out.hidden.empty()) {
          std::swap(out.hidden, s.out_values);
          out.width = g;
          for (size_t k = 0; k < n; ++k)
            out.outcomes[s.plan_rows[k]] = RowOutcome::hidden(k * g, 1);
        } else {
          for (size_t k = 0; k < n; ++k) {
            const size_t start = out.hidden.size();
            auto v = std::span(s.out_values).subspan(k * g, g);
            out.hidden.insert(out.hidden.end(), v.begin(), v.end());
            out.outcomes[s.plan_rows[k]] = RowOutcome::hidden(start, 1);
          }
          if (out.width == 0) {
            out.width = g;
          } else if (out.width != g) {
            out.mixed_widths = true;
          }
        }
        break;
      }
      case PlanYield::kScores:
        out.fail_rows(s.plan_rows, BackendError::io("a decode row in a scoring plan"));
        break;
      case PlanYield::kTokens: {
        // The plan's own lists when the parameter indices run consecutively.
        const auto& first = rows[s.plan_rows[0]].params;
        bool consecutive = true;
        for (size_t k = 0; k < n; ++k) {
          const auto& p = rows[s.plan_rows[k]].params;
          consecutive = consecutive && first && p && *p == *first + k;
        }
        std::span<const protocol::SamplingParams> params;
        std::span<const std::vector<uint32_t>> hist;
        std::span<const std::optional<float>> draws;
        const bool histories_complete = histories.size() >= plan.params_used();
        if (consecutive && histories_complete) {
          params = plan.params().subspan(*first, n);
          hist = histories.subspan(*first, n);
          draws = std::span(plan.draws()).subspan(*first, n);
        } else {
          s.params.clear();
          s.histories.clear();
          s.draws.clear();
          for (size_t k = 0; k < n; ++k) {
            const auto& p = rows[s.plan_rows[k]].params;
            const size_t idx = p.value_or(0);
            s.params.push_back(idx < plan.params().size() ? plan.params()[idx]
                                                          : protocol::SamplingParams{});
            s.histories.push_back(idx < histories.size() ? histories[idx]
                                                         : std::vector<uint32_t>{});
            s.draws.push_back(idx < plan.draws().size() ? plan.draws()[idx] : std::nullopt);
          }
          params = s.params;
          hist = s.histories;
          draws = s.draws;
        }
        auto res = stage.infer_decode_rows_sample_tokens_checked(
            in, s.slot_rows, s.positions, slot_rows, params, hist, draws, s.samples);
        if (!res) {
          out.fail_rows(s.plan_rows, std::move(res.error()));
          break;
        }
        if (s.samples.size() != n) {
          out.fail_rows(s.plan_rows, BackendError::io(fmt::format(
                                         "sampled decode returned {} outcomes for {} rows",
                                         s.samples.size(), n)));
          break;
        }
        for (size_t k = 0; k < n; ++k) {
          const RowSample& rs = s.samples[k];
          if (rs.tag == RowSample::Tag::kNonFinite) {
            out.outcomes[s.plan_rows[k]] = RowOutcome::non_finite(0);
          } else {
            out.outcomes[s.plan_rows[k]] = RowOutcome::tokens(out.tokens.size(), 1);
            out.tokens.push_back(rs.token);
          }
        }
        break;
      }
    }
    give_back(s, in);
  }

  // Scoring runs: consecutive scoring rows of equal length.
  if (plan.yields() == PlanYield::kScores) {
    const auto& tokens = std::get_if<SeamIn::Tokens>(&seam_in.value);
    for (size_t i = 0; i < rows.size();) {
      if (rows[i].op.kind != RowKind::kScore || tokens == nullptr) {
        ++i;
        continue;
      }
      const size_t len = rows[i].len;
      s.plan_rows.clear();
      s.adapters.clear();
      s.input.clear();
      size_t alternatives = 1;
      size_t j = i;
      while (j < rows.size() && rows[j].op.kind == RowKind::kScore && rows[j].len == len) {
        s.plan_rows.push_back(j);
        s.adapters.push_back(rows[j].adapter);
        alternatives = std::max<size_t>(alternatives, std::max<uint32_t>(rows[j].op.arg, 1));
        seam.extend(s.input, s.offsets[j], len);
        ++j;
      }
      i = j;
      Tensor in = take_tensor(s);
      in.shape.assign({static_cast<uint32_t>(s.plan_rows.size()), static_cast<uint32_t>(len)});
      auto res = stage.infer_score(in, alternatives, s.adapters);
      give_back(s, in);
      if (!res) {
        out.fail_rows(s.plan_rows, std::move(res.error()));
        continue;
      }
      if (res->size() != s.plan_rows.size()) {
        out.fail_rows(s.plan_rows, BackendError::io(fmt::format("scoring returned {} rows for {}",
                                                                res->size(), s.plan_rows.size())));
        continue;
      }
      for (size_t k = 0; k < s.plan_rows.size(); ++k) out.set_scores(s.plan_rows[k], (*res)[k]);
    }
  }

  // Speculative rows: per-row execution does not speculate.
  collect(s, plan, RowOp::speculative(), seam);
  if (!s.plan_rows.empty()) {
    out.fail_rows(s.plan_rows, BackendError::unimplemented("infer_decode_rows_speculative"));
  }

  out.per_row_scratch = std::move(s);
  return {};
}

}  // namespace quorvane::backend::per_row
