// Three training steps of tiny GPT-2-like and Llama-like stages against the
// torch reference of testdata/make_fixtures.py (committed as training.json).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/composed/stage.h"
#include "backend/composed/test_util.h"

namespace quorvane::backend::composed {
namespace {

using protocol::OptimizerRule;

const nlohmann::json& reference() {
  static const nlohmann::json doc = [] {
    const char* root = std::getenv("QV_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") +
                     "/src/backend/composed/testdata/training.json");
    if (!in) {
      std::string here = __FILE__;
      in.open(here.substr(0, here.rfind('/') + 1) + "testdata/training.json");
    }
    if (!in) throw std::runtime_error("training.json not found; set QV_SOURCE_DIR");
    return nlohmann::json::parse(in);
  }();
  return doc;
}

protocol::OptimizerConfig config(const std::string& rule) {
  if (rule == "adamw") return testing::with_rule(OptimizerRule::kAdamW, 1e-2f);
  if (rule == "muon") return testing::with_rule(OptimizerRule::kMuon, 2e-2f);
  if (rule == "sgd") return testing::with_rule(OptimizerRule::kSgd, 0.5f);
  return testing::with_rule(OptimizerRule::kSpartaNag, 0.1f);
}

void run_against_torch(const std::string& model, const models::ArchSpec& spec) {
  const auto& ref = reference().at(model);
  const auto ids = ref.at("ids").get<std::vector<uint32_t>>();
  const auto targets = ref.at("targets").get<std::vector<uint32_t>>();
  for (const auto& [rule, run] : ref.at("runs").items()) {
    SCOPED_TRACE(model + " " + rule);
    auto st = testing::whole(spec, 99);
    ASSERT_TRUE(st);
    // Install the reference's initial weights under the stage's own names.
    auto params = st->export_named_params();
    ASSERT_TRUE(params);
    for (size_t j = 0; j < params->size(); ++j) {
      const auto& want = ref.at("params").at(j);
      ASSERT_EQ((*params)[j].tensors.size(), want.size()) << "block " << j;
      for (auto& t : (*params)[j].tensors) {
        auto v = want.at(t.name).get<std::vector<float>>();
        ASSERT_EQ(v.size(), std::get<std::vector<float>>(t.payload).size()) << t.name;
        t.payload = std::move(v);
      }
    }
    ASSERT_TRUE(st->load_named_params(*params));
    const auto cfg = config(rule);
    for (int step = 0; step < 3; ++step) {
      auto s =
          st->train_step(ids, 2, 6, cfg, LossKind::cross_entropy(), LossInputs{.targets = targets});
      ASSERT_TRUE(s) << s.error().message();
      const double loss = run.at("losses").at(step).get<double>();
      const double norm = run.at("norms").at(step).get<double>();
      EXPECT_NEAR(s->loss, loss, 2e-5 * std::fabs(loss)) << "step " << step;
      EXPECT_NEAR(*s->grad_norm, norm, 1e-4 * norm) << "step " << step;
    }
    auto after = st->export_named_params();
    ASSERT_TRUE(after);
    size_t compared = 0;
    for (size_t j = 0; j < after->size(); ++j) {
      for (const auto& t : (*after)[j].tensors) {
        if (!run.at("final").at(j).contains(t.name)) continue;  // optimiser state
        // A key bias shifts every score of a row alike, so its true gradient is
        // zero and both sides hold rounding noise, which AdamW normalises.
        if (t.name == "attn.wk.b" && (rule == "adamw" || rule == "muon")) continue;
        const auto want = run.at("final").at(j).at(t.name).get<std::vector<double>>();
        const auto& got = std::get<std::vector<float>>(t.payload);
        for (size_t k = 0; k < want.size(); ++k) {
          const double g = got.at(k * 5);
          ASSERT_NEAR(g, want[k], 2e-5 + 2e-4 * std::fabs(want[k]))
              << t.name << "[" << k * 5 << "] block " << j;
          ++compared;
        }
      }
    }
    EXPECT_GT(compared, 500u);
  }
}

TEST(ComposedTorch, Gpt2ThreeStepsUnderEachOptimiser) {
  run_against_torch("gpt2", testing::tiny_gpt2());
}
TEST(ComposedTorch, LlamaThreeStepsUnderEachOptimiser) {
  run_against_torch("llama", testing::tiny_llama());
}

}  // namespace
}  // namespace quorvane::backend::composed
