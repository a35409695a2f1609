#include "protocol/train_step_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "wire/wire.h"

namespace quorvane::protocol {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// An optimiser object with every key its reader requires.
constexpr std::string_view kOptimizer =
    R"({"rule": "muon", "lr": 0.02, "betas": [0.9, 0.95], "weight_decay": 0.1,
        "nag_momentum": 0.9, "sparta_sync_interval": 4294967295, "tie_sync_interval": 0,
        "block_window": 0, "max_staleness": 0, "sender_timeout_ms": 2000,
        "reducer_timeout_ms": 5000, "microbatch_size": 1, "grad_accum": 1})";

std::string with_optimizer(std::string_view rest) {
  std::string s = "{\"optimizer\": ";
  s += kOptimizer;
  if (!rest.empty()) {
    s += ",\n";
    s += rest;
  }
  s += "}";
  return s;
}

// A directory of real files, removed afterwards.
class TrainStepConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv_stepcfg_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, std::string_view text) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(TrainStepConfigFile, OnlyTheRequiredKeysGiveTheDefaults) {
  auto cfg =
      read_train_step_config(write("min.json", with_optimizer(R"("lm_head_tile_rows": 64)")));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->optimizer.rule, OptimizerRule::kMuon);
  EXPECT_EQ(cfg->optimizer.lr, 0.02f);
  EXPECT_EQ(cfg->lm_head_tile_rows, 64u);
  EXPECT_EQ(cfg->lr_schedule, TrainingLrSchedule(TrainingLrConstant{}));
  EXPECT_EQ(cfg->muon_momentum_schedule, MuonMomentumSchedule(MuonMomentumConstant{}));
  EXPECT_EQ(cfg->attention_window_schedule, AttentionWindowSchedule(AttentionWindowConstant{}));
  EXPECT_EQ(cfg->document_attention_mask, DocumentAttentionMask(DocumentMaskDisabled{}));
  EXPECT_EQ(cfg->objective, (MultiTokenObjectiveWire{{1}, {1.0f}}));
  EXPECT_EQ(cfg->lm_head_precision, TrainingPrecision::kF32);
  EXPECT_EQ(cfg->mlp_up_precision, TrainingPrecision::kF32);
  EXPECT_EQ(cfg->matmul, MatmulPolicy::kAuto);
  EXPECT_EQ(cfg->rms_norm_backward, RmsNormBackwardPolicy(RmsNormSeparate{}));
  EXPECT_FALSE(cfg->profile);
  EXPECT_FALSE(cfg->flash_attention);
  EXPECT_FALSE(cfg->recompute_activations);
}

TEST_F(TrainStepConfigFile, EveryFieldReadsInObjectAndArrayForms) {
  const std::string full = with_optimizer(
      R"("lr_schedule": {"kind": "cosine_warmup_decay", "warmup_steps": 5, "min_lr_ratio": 0.1},
         "muon_momentum_schedule": ["linear_warmup_stable_cooldown", 4, 10, 0.85, 0.95],
         "attention_window_schedule": {"kind": "staircase", "stages": [[100, 512]]},
         "document_attention_mask": {"kind": "separator", "token_id": 2},
         "objective": {"horizons": [1, 2], "weights": [1.0, 0.5]},
         "lm_head_precision": "bf16", "lm_head_tile_rows": 128, "mlp_up_precision": "fp8_e4m3",
         "matmul": "wmma_bf16", "rms_norm_backward": {"kind": "fused_gamma", "max_blocks": 8},
         "profile": true, "flash_attention": true, "recompute_activations": true,
         "lm_head_tile_row": 7)");  // a misspelt key is skipped
  auto cfg = read_train_step_config(write("full.json", full));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->lr_schedule, TrainingLrSchedule(TrainingLrCosineWarmupDecay{5, 0.1f}));
  EXPECT_EQ(cfg->muon_momentum_schedule,
            MuonMomentumSchedule(MuonMomentumLinearWarmupStableCooldown{4, 10, 0.85f, 0.95f}));
  EXPECT_EQ(cfg->attention_window_schedule,
            AttentionWindowSchedule(AttentionWindowStaircase{{{100, 512}}}));
  EXPECT_EQ(cfg->document_attention_mask, DocumentAttentionMask(DocumentMaskSeparator{2}));
  EXPECT_EQ(cfg->objective, (MultiTokenObjectiveWire{{1, 2}, {1.0f, 0.5f}}));
  EXPECT_EQ(cfg->lm_head_tile_rows, 128u);
  EXPECT_EQ(cfg->mlp_up_precision, TrainingPrecision::kFp8E4m3);
  EXPECT_EQ(cfg->matmul, MatmulPolicy::kWmmaBf16);
  EXPECT_EQ(cfg->rms_norm_backward, RmsNormBackwardPolicy(RmsNormFusedGamma{8}));
  EXPECT_TRUE(cfg->profile && cfg->flash_attention && cfg->recompute_activations);
  // The switches of the step configuration are not the optimiser's.
  EXPECT_FALSE(cfg->optimizer.flash_attention || cfg->optimizer.recompute_activations);

  // The array form: at least the first eight values, the rest defaulted.
  const std::string eight = std::string("[") + std::string(kOptimizer) +
                            R"(, {"kind": "constant"}, {"kind": "constant"}, {"kind": "constant"},
                               {"kind": "disabled"}, [[1], [1.0]], "f32", 32])";
  auto arr = read_train_step_config(write("arr.json", eight));
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->lm_head_tile_rows, 32u);
  EXPECT_EQ(arr->matmul, MatmulPolicy::kAuto);
  const std::string fourteen = eight.substr(0, eight.size() - 1) +
                               R"(, "bf16", "reference", {"kind": "separate"}, true, false, true])";
  auto all = read_train_step_config(write("arr14.json", fourteen));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->mlp_up_precision, TrainingPrecision::kBf16);
  EXPECT_EQ(all->matmul, MatmulPolicy::kReference);
  EXPECT_TRUE(all->profile && !all->flash_attention && all->recompute_activations);
}

TEST_F(TrainStepConfigFile, ParseRefusalsNameTheFileAndThePosition) {
  const std::string eight_minus_one = std::string("[") + std::string(kOptimizer) +
                                      R"(, {"kind": "constant"}, {"kind": "constant"},
                                         {"kind": "constant"}, {"kind": "disabled"}, [[1], [1.0]],
                                         "f32"])";
  const std::string fifteen =
      std::string("[") + std::string(kOptimizer) +
      R"(, {"kind": "constant"}, {"kind": "constant"}, {"kind": "constant"}, {"kind": "disabled"},
         [[1], [1.0]], "f32", 32, "f32", "auto", {"kind": "separate"}, false, false, false, 1])";
  struct Row {
    const char* what;
    std::string text;
    std::string want;  // the cause, position included
  };
  const Row rows[] = {
      {"empty object: optimizer first", "{}", "missing field `optimizer` at line 1 column 2"},
      {"no tile rows", with_optimizer(""), "missing field `lm_head_tile_rows` at line 4 column 75"},
      {"bare string schedule",
       with_optimizer(R"("lm_head_tile_rows": 1, "lr_schedule": "constant")"),
       "invalid type: string \"constant\", expected internally tagged enum TrainingLrSchedule at "
       "line 5 column 49"},
      {"duplicate key", with_optimizer(R"("lm_head_tile_rows": 1, "lm_head_tile_rows": 2)"),
       "duplicate field `lm_head_tile_rows` at line 5 column 43"},
      {"objective without weights",
       with_optimizer(R"("lm_head_tile_rows": 1, "objective": {"horizons": [1]})"),
       "missing field `weights` at line 5 column 54"},
      {"tile rows out of range", with_optimizer(R"("lm_head_tile_rows": 4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 5 column 31"},
      {"trailing text", with_optimizer(R"("lm_head_tile_rows": 1)") + "\n{}",
       "trailing characters at line 6 column 1"},
      {"array of seven", eight_minus_one,
       "invalid length 7, expected struct TrainStepConfig with 14 elements at line 6 column 47"},
      {"array of fifteen", fifteen,
       "invalid length 15, expected fewer elements in array at line 5 column 90"},
      {"not an object", "7",
       "invalid type: integer `7`, expected struct TrainStepConfig at line 1 "
       "column 1"},
  };
  for (const Row& row : rows) {
    const auto path = write("bad.json", row.text);
    auto cfg = read_train_step_config(path);
    ASSERT_FALSE(cfg) << row.what;
    EXPECT_EQ(cfg.error().kind, TrainStepConfigFileError::Kind::kParse) << row.what;
    EXPECT_EQ(cfg.error().message(), "parse train-step config " + path.string() + ": " + row.want)
        << row.what;
  }
}

TEST_F(TrainStepConfigFile, ReadRefusalsCarryTheOsError) {
  for (const auto& path : {dir_ / "absent.json", dir_}) {
    auto cfg = read_train_step_config(path);
    ASSERT_FALSE(cfg) << path;
    EXPECT_EQ(cfg.error().kind, TrainStepConfigFileError::Kind::kRead);
    EXPECT_TRUE(cfg.error().os_error) << path;
    EXPECT_EQ(cfg.error().context(), "read train-step config " + path.string());
    EXPECT_EQ(cfg.error().message(), cfg.error().context() + ": " + cfg.error().os_error.message());
  }
  auto absent = read_train_step_config(dir_ / "absent.json");
  EXPECT_EQ(absent.error().os_error, std::errc::no_such_file_or_directory);
}

// A base optimiser with every rate the schedule scales, and fields it must not touch.
TrainStepConfig scaled_config(OptimizerRule rule) {
  TrainStepConfig c;
  c.optimizer.rule = rule;
  c.optimizer.lr = 0.02f;
  c.optimizer.muon_aux_lr = 0.004f;
  c.optimizer.nag_momentum = 0.5f;
  c.optimizer.weight_decay = 0.1f;
  c.optimizer.update_index = 777;
  c.optimizer.flash_attention = true;
  OptimizerParameterGroup head;
  head.role = OptimizerParameterRole::kHead;
  head.lr = 0.008f;
  head.weight_decay = 0.25f;
  OptimizerParameterGroup bias;
  bias.role = OptimizerParameterRole::kBias;
  c.optimizer.parameter_groups = {head, bias};
  c.lr_schedule = TrainingLrLinearWarmupStableWarmdown{10, 20, 0.1f};
  c.muon_momentum_schedule = MuonMomentumLinearWarmupStableCooldown{4, 10, 0.85f, 0.95f};
  return c;
}

TEST(TrainStepConfig, OptimizerAtScalesEachRateOnceAndSetsTheStep) {
  struct Row {
    OptimizerRule rule;
    bool constant_lr;
    uint64_t step;
    float multiplier;
    float momentum;
  };
  const Row rows[] = {
      {OptimizerRule::kMuon, false, 0, 0.19f, 0.85f},
      {OptimizerRule::kMuon, false, 1, 0.28f, 0.875f},
      {OptimizerRule::kMuon, false, 99, 0.145f, 0.86f},
      {OptimizerRule::kMuon, false, 100, 0.1f, 0.85f},
      {OptimizerRule::kMuon, true, 50, 1.0f, 0.95f},
      // The momentum schedule applies only under Muon.
      {OptimizerRule::kAdamW, false, 0, 0.19f, 0.5f},
      {OptimizerRule::kSgd, false, 100, 0.1f, 0.5f},
      {OptimizerRule::kSpartaNag, true, 7, 1.0f, 0.5f},
  };
  for (const Row& row : rows) {
    TrainStepConfig c = scaled_config(row.rule);
    if (row.constant_lr) c.lr_schedule = TrainingLrConstant{};
    const OptimizerConfig base = c.optimizer;
    const OptimizerConfig o = c.optimizer_at(row.step, 100);
    SCOPED_TRACE(testing::Message() << wire::debug(row.rule) << " step " << row.step);
    EXPECT_EQ(o.lr, 0.02f * row.multiplier);
    EXPECT_EQ(o.muon_aux_lr, 0.004f * row.multiplier);
    EXPECT_EQ(o.parameter_groups[0].lr, 0.008f * row.multiplier);
    EXPECT_EQ(o.parameter_groups[1].lr, std::nullopt);
    EXPECT_EQ(o.update_index, row.step);
    EXPECT_NEAR(o.nag_momentum, row.momentum, 1e-6f);
    // Everything else is the base optimiser's, weight decay included.
    OptimizerConfig rest = o;
    rest.lr = base.lr;
    rest.muon_aux_lr = base.muon_aux_lr;
    rest.parameter_groups[0].lr = base.parameter_groups[0].lr;
    rest.update_index = base.update_index;
    rest.nag_momentum = base.nag_momentum;
    EXPECT_EQ(rest, base);
    EXPECT_EQ(c.optimizer, base);  // the configuration is not changed
  }
  // An absent auxiliary rate stays absent.
  TrainStepConfig c = scaled_config(OptimizerRule::kMuon);
  c.optimizer.muon_aux_lr.reset();
  EXPECT_EQ(c.optimizer_at(5, 100).muon_aux_lr, std::nullopt);
}

TEST(TrainStepConfig, ValidateSchedulesChecksInOrder) {
  constexpr const char* kOk = "ok";
  constexpr const char* kLr = "training min_lr_ratio must be finite and in [0, 1]";
  constexpr const char* kMomentum =
      "Muon momentum bounds must be finite, in [0, 1), and min <= max";
  constexpr const char* kAttention = "attention initial_window must be greater than zero";
  auto lin = [](float r) {
    return TrainingLrSchedule(TrainingLrLinearWarmupStableWarmdown{1, 1, r});
  };
  auto cos = [](float r) { return TrainingLrSchedule(TrainingLrCosineWarmupDecay{1, r}); };
  auto mom = [](float a, float b) {
    return MuonMomentumSchedule(MuonMomentumLinearWarmupStableCooldown{1, 1, a, b});
  };
  const AttentionWindowSchedule bad_window = AttentionWindowLinearWarmup{0, 0};
  OptimizerParameterGroup g;
  g.role = OptimizerParameterRole::kMatrix;
  struct Row {
    const char* what;
    TrainingLrSchedule lr;
    MuonMomentumSchedule momentum;
    AttentionWindowSchedule window;
    std::vector<OptimizerParameterGroup> groups;
    std::string want;
  };
  const Row rows[] = {
      {"all constant", {}, {}, {}, {}, kOk},
      {"ratio 0", lin(0.0f), {}, {}, {}, kOk},
      {"ratio 1", cos(1.0f), {}, {}, {}, kOk},
      {"ratio above 1", lin(1.0001f), {}, {}, {}, kLr},
      {"negative ratio", cos(-0.1f), {}, {}, {}, kLr},
      {"infinite ratio", cos(kInf), {}, {}, {}, kLr},
      {"NaN ratio", lin(kNan), {}, {}, {}, kLr},
      {"momentum 1", {}, mom(0.5f, 1.0f), {}, {}, kMomentum},
      {"equal bounds", {}, mom(0.9f, 0.9f), {}, {}, kOk},
      {"min above max", {}, mom(0.95f, 0.85f), {}, {}, kMomentum},
      {"negative momentum", {}, mom(-0.1f, 0.5f), {}, {}, kMomentum},
      {"infinite momentum", {}, mom(0.5f, kInf), {}, {}, kMomentum},
      {"bad window", {}, {}, bad_window, {}, kAttention},
      {"lr before momentum", lin(2.0f), mom(0.5f, 1.0f), {}, {}, kLr},
      {"lr before window", cos(kInf), {}, bad_window, {}, kLr},
      {"momentum before window", {}, mom(1.0f, 1.0f), bad_window, {}, kMomentum},
      {"window before groups", {}, {}, bad_window, {g, g}, kAttention},
      {"groups last", {}, {}, {}, {g, g}, "duplicate optimizer parameter role: Matrix"},
  };
  for (const Row& row : rows) {
    TrainStepConfig c;
    c.lr_schedule = row.lr;
    c.muon_momentum_schedule = row.momentum;
    c.attention_window_schedule = row.window;
    c.optimizer.parameter_groups = row.groups;
    auto got = c.validate_schedules();
    EXPECT_EQ(got ? std::string(kOk) : got.error(), row.want) << row.what;
  }
}

TEST(TrainStepConfig, BinaryFormRoundTripsAndRefusesDamage) {
  TrainStepConfig c = scaled_config(OptimizerRule::kMuon);
  c.attention_window_schedule = AttentionWindowStaircase{{{100, 512}, {200, 1024}}};
  c.document_attention_mask = DocumentMaskSeparator{2};
  c.objective = {{1, 2, 4}, {1.0f, 0.5f, 0.25f}};
  c.lm_head_tile_rows = 0x01020304;
  c.rms_norm_backward = RmsNormFusedGamma{8};
  c.recompute_activations = true;
  auto bytes = wire::encode(c);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), wire::encoded_len(c));
  EXPECT_EQ(*wire::decode<TrainStepConfig>(*bytes), c);
  // The record ends after its last switch: ... tile rows, precisions, matmul,
  // fused gamma with 8 blocks, three switches.
  const std::vector<uint8_t> tail = {4, 3, 2, 1, 0, 4, 1, 8, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), bytes->rbegin()));
  for (size_t cut = 0; cut < bytes->size(); ++cut) {
    auto r = wire::decode<TrainStepConfig>(std::span(bytes->data(), cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().message(), "Unexpected length of input") << cut;
  }
  auto bad_matmul = *bytes;
  bad_matmul[bad_matmul.size() - 9] = 5;
  EXPECT_EQ(wire::decode<TrainStepConfig>(bad_matmul).error().message(),
            "Unexpected variant tag: 5");
  TrainStepConfig nan = c;
  nan.objective.weights[1] = kNan;
  EXPECT_EQ(wire::encode(nan).error().message(),
            "For portability reasons we do not allow to serialize NaNs.");
  TrainStepConfig inf = c;
  inf.lr_schedule = TrainingLrCosineWarmupDecay{0, kInf};
  EXPECT_EQ(*wire::decode<TrainStepConfig>(*wire::encode(inf)), inf);
}

TEST(TrainStepConfig, DebugNamesTheRecordAndEveryFieldInOrder) {
  const std::string text = wire::debug(TrainStepConfig{});
  EXPECT_TRUE(text.starts_with("TrainStepConfig { optimizer: OptimizerConfig { rule: Sgd")) << text;
  size_t at = 0;
  for (const char* name :
       {"lr_schedule: Constant", "muon_momentum_schedule: Constant",
        "attention_window_schedule: Constant", "document_attention_mask: Disabled",
        "objective: MultiTokenObjectiveWire { horizons: [1], weights: [1.0] }",
        "lm_head_precision: F32", "lm_head_tile_rows: 0", "mlp_up_precision: F32", "matmul: Auto",
        "rms_norm_backward: Separate", "profile: false", "flash_attention: false",
        "recompute_activations: false }"}) {
    const size_t found = text.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " after " << at << " in " << text;
    at = found;
  }
}

}  // namespace
}  // namespace quorvane::protocol
