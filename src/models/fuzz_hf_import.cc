// Feeds arbitrary text, parsed as JSON, to the Hugging Face import.
// Refusals are fine; crashes, hangs, leaks and unbounded allocation are not.
// An accepted architecture must hold no NaN or infinity (it writes as JSON
// and hashes), come back through its model reference, and size without
// trouble in the serving and QLoRA estimates.
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "models/hf_config.h"
#include "models/param_count.h"
#include "models/qlora_estimate.h"
#include "models/serve_estimate.h"

namespace {

using quorvane::models::ArchSpec;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  auto arch = quorvane::models::arch_spec_from_hf_config(doc);
  if (!arch) {
    check(!arch.error().message().empty());
    return 0;
  }
  check(arch->blocks.size() == arch->num_blocks);
  // No NaN and no infinity: both writers and the hash refuse them.
  check(arch->to_json().has_value());
  check(arch->arch_hash().has_value());
  auto ref = arch->to_model_ref();
  check(ref.has_value());
  auto back = ArchSpec::from_model_ref(*ref);
  check(back.has_value() && *back == *arch);

  const uint32_t blocks = arch->num_blocks + 2;
  quorvane::protocol::InferenceConfig cfg;
  const quorvane::models::ServeEstimate serve(*arch, {}, cfg);
  const auto params = quorvane::models::block_param_counts(*ref);
  check(params.size() == blocks);
  const quorvane::models::QloraEstimate qlora(*arch, params, params, 4096);
  for (uint32_t s : {0u, 1u, blocks - 1}) {
    const auto stage = serve.range(s, blocks);
    check(stage.total() >= stage.load_floor);
    check(stage.total() >= stage.weight_bytes);
    (void)qlora.range(s, blocks);
  }
  return 0;
}
