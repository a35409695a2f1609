#include "backend/formats/shard_optimizer.h"

#include <fmt/format.h>

#include <bit>
#include <string>

namespace quorvane::backend {

namespace {

std::string with(std::string_view p, std::string_view suffix) {
  std::string s(p);
  s += suffix;
  return s;
}

void push_state(BlockParams& block, std::string name, std::span<const float> values) {
  block.tensors.push_back(NamedTensor{std::move(name),
                                      {static_cast<uint32_t>(values.size())},
                                      std::vector<float>(values.begin(), values.end())});
}

}  // namespace

void push_opt(BlockParams& block, std::string_view p, std::span<const float> adam_m,
              std::span<const float> v, std::span<const float> mom) {
  if (!adam_m.empty() && !v.empty()) {
    push_state(block, with(p, ".adam_m"), adam_m);
    push_state(block, with(p, ".adam_v"), v);
  }
  if (!mom.empty()) {
    push_state(block, with(p, ".mom"), mom);
    if (adam_m.empty() && !v.empty()) push_state(block, with(p, ".muon_v"), v);
  }
}

std::expected<std::span<const float>, BackendError> dense_state(const NamedTensor& t, uint64_t n) {
  auto values = t.dense();
  if (!values) return std::unexpected(values.error());
  if (t.shape.size() != 1 || t.shape[0] != n || values->size() != n) {
    return std::unexpected(BackendError::io(
        fmt::format("optimizer state `{}` must be a dense f32 tensor with shape [{}]", t.name, n)));
  }
  return *values;
}

std::expected<void, BackendError> load_opt(const BlockParams& block, std::string_view p, uint64_t n,
                                           std::vector<float>& adam_m, std::vector<float>& v,
                                           std::vector<float>& mom) {
  if (n > 0xFFFFFFFFull) {
    return std::unexpected(
        BackendError::io(fmt::format("optimizer state `{}` exceeds shard dimensions", p)));
  }
  static constexpr std::string_view kSuffixes[] = {".adam_m", ".adam_v", ".mom", ".muon_v"};
  std::span<const float> found[4];
  bool present[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    const NamedTensor* t = block.get(with(p, kSuffixes[i]));
    if (!t) continue;
    auto s = dense_state(*t, n);
    if (!s) return std::unexpected(s.error());
    found[i] = *s;
    present[i] = true;
  }
  if (present[0] != present[1]) {
    return std::unexpected(
        BackendError::io(fmt::format("optimizer state `{}` requires paired adam_m and adam_v", p)));
  }
  if (present[3] && (present[0] || !present[2])) {
    return std::unexpected(BackendError::io(
        fmt::format("optimizer state `{}.muon_v` requires momentum without Adam moments", p)));
  }
  auto take = [](std::span<const float> s) { return std::vector<float>(s.begin(), s.end()); };
  adam_m = present[0] ? take(found[0]) : std::vector<float>{};
  v = present[1] ? take(found[1]) : present[3] ? take(found[3]) : std::vector<float>{};
  mom = present[2] ? take(found[2]) : std::vector<float>{};
  return {};
}

bool is_optimizer_state(std::string_view name) {
  if (name.size() < 4) return false;
  return name == kAdamStepTensor || name.ends_with(".adam_m") || name.ends_with(".adam_v") ||
         name.ends_with(".mom") || name.ends_with(".muon_v");
}

void push_adam_step(BlockParams& first_block, uint64_t step) {
  if (step == 0) return;
  first_block.tensors.push_back(
      NamedTensor::make(kAdamStepTensor, {2},
                        {std::bit_cast<float>(static_cast<uint32_t>(step)),
                         std::bit_cast<float>(static_cast<uint32_t>(step >> 32))}));
}

std::expected<uint64_t, BackendError> read_adam_step(const BlockParams& first_block) {
  const NamedTensor* t = first_block.get(kAdamStepTensor);
  if (!t) return 0;
  auto s = dense_state(*t, 2);
  if (!s) return std::unexpected(s.error());
  uint64_t step = uint64_t{std::bit_cast<uint32_t>((*s)[0])} |
                  (uint64_t{std::bit_cast<uint32_t>((*s)[1])} << 32);
  if (step >= (uint64_t{1} << 31)) {
    return std::unexpected(BackendError::io(
        fmt::format("optimizer step counter {} exceeds the i32 bias-correction range", step)));
  }
  return step;
}

}  // namespace quorvane::backend
