#include "protocol/train_step_config.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

bool ratio_ok(float r) { return std::isfinite(r) && r >= 0.0f && r <= 1.0f; }
bool momentum_ok(float m) { return std::isfinite(m) && m >= 0.0f && m < 1.0f; }

std::optional<float> min_lr_ratio(const TrainingLrSchedule& s) {
  if (const auto* l = std::get_if<TrainingLrLinearWarmupStableWarmdown>(&s)) return l->min_lr_ratio;
  if (const auto* c = std::get_if<TrainingLrCosineWarmupDecay>(&s)) return c->min_lr_ratio;
  return std::nullopt;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole file, or the OS error that stopped the read.
std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  char buf[1 << 16];
  for (;;) {
    errno = 0;
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    text.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f.get())) {
        return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
      }
      return text;
    }
  }
}

}  // namespace

OptimizerConfig TrainStepConfig::optimizer_at(uint64_t step, uint64_t total) const {
  const float m = lr_schedule.multiplier_at(step, total);
  OptimizerConfig out = optimizer;
  out.lr = optimizer.lr * m;
  if (out.muon_aux_lr) *out.muon_aux_lr *= m;
  for (OptimizerParameterGroup& g : out.parameter_groups) {
    if (g.lr) *g.lr *= m;
  }
  out.update_index = step;
  if (optimizer.rule == OptimizerRule::kMuon) {
    if (auto momentum = muon_momentum_schedule.momentum_at(step, total))
      out.nag_momentum = *momentum;
  }
  return out;
}

std::expected<void, std::string> TrainStepConfig::validate_schedules() const {
  if (auto r = min_lr_ratio(lr_schedule); r && !ratio_ok(*r)) {
    return std::unexpected("training min_lr_ratio must be finite and in [0, 1]");
  }
  if (const auto* m =
          std::get_if<MuonMomentumLinearWarmupStableCooldown>(&muon_momentum_schedule)) {
    if (!momentum_ok(m->min_momentum) || !momentum_ok(m->max_momentum) ||
        m->min_momentum > m->max_momentum) {
      return std::unexpected("Muon momentum bounds must be finite, in [0, 1), and min <= max");
    }
  }
  if (auto ok = attention_window_schedule.validate(); !ok) return ok;
  return validate_parameter_groups(optimizer);
}

std::string TrainStepConfigFileError::context() const {
  return (kind == Kind::kRead ? "read train-step config " : "parse train-step config ") +
         path.string();
}

std::string TrainStepConfigFileError::cause() const {
  return kind == Kind::kRead ? os_error.message() : parse_error.message();
}

std::string TrainStepConfigFileError::message() const { return context() + ": " + cause(); }

std::expected<TrainStepConfig, TrainStepConfigFileError> read_train_step_config(
    const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) {
    return std::unexpected(TrainStepConfigFileError{
        .kind = TrainStepConfigFileError::Kind::kRead, .path = path, .os_error = text.error()});
  }
  auto cfg = wire::from_json<TrainStepConfig>(*text);
  if (!cfg) {
    return std::unexpected(TrainStepConfigFileError{.kind = TrainStepConfigFileError::Kind::kParse,
                                                    .path = path,
                                                    .parse_error = std::move(cfg.error())});
  }
  return std::move(*cfg);
}

}  // namespace quorvane::protocol
