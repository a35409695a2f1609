// Feeds arbitrary text to the architecture reader. Refusals are fine;
// crashes, hangs and leaks are not. An accepted architecture must write both
// JSON layouts, read them back equal, hash, and keep its hash across the
// round trip; its model reference must come back through the checked
// receiving path. The parsed-value reader must agree with the text reader.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "models/arch_spec.h"
#include "models/deploy_defaults.h"

namespace {
using quorvane::models::ArchSpec;

void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto arch = ArchSpec::from_json(text);

  // A parsed value (which keeps the last of equal keys) reads alike.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) {
    auto from_value = ArchSpec::from_json_value(value);
    if (arch) check(from_value.has_value() && *from_value == *arch);
  }
  if (!arch) {
    (void)arch.error().message_with_path();
    return 0;
  }

  auto hash = arch->arch_hash();
  check(hash.has_value());
  for (bool pretty : {false, true}) {
    auto out = pretty ? arch->to_json_pretty() : arch->to_json();
    check(out.has_value());
    auto back = ArchSpec::from_json(*out);
    check(back.has_value() && *back == *arch && *back->arch_hash() == *hash);
  }

  // Queries never fail, whatever the record holds.
  (void)arch->source_family();
  (void)arch->is_legacy_gpt2_opset();
  (void)arch->active_sliding_window();
  (void)arch->mlx_train_batch_cap();
  (void)arch->layer_uses_attention(3);
  (void)arch->value_embedding_at_layer(3);
  (void)quorvane::models::serves_qwen38_27b_hybrid(*arch);
  (void)quorvane::models::validated_window("Qwen/Qwen3.8-27B", *arch);

  auto ref = arch->to_model_ref();
  if (arch->check_layer_counts()) {
    check(ref.has_value());
    auto received = ArchSpec::from_model_ref(*ref);
    check(received.has_value() && *received == *arch);
  } else {
    check(!ref.has_value());
  }
  return 0;
}
