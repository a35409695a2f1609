// Arbitrary bytes as an assignment frame and as the JSON texts of the
// assignment records: refusals are fine, crashes are not. Whatever decodes
// re-encodes to the same bytes; canonical JSON text is a fixed point.
#include <cstdlib>

#include "protocol/canonical_json.h"
#include "protocol/data_assignment.h"
#include "protocol/kernel_manifest.h"
#include "protocol/mesh_assign.h"
#include "wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  using namespace quorvane::protocol;
  const std::span<const uint8_t> bytes(data, size);
  if (auto m = wire::decode<MeshAssign>(bytes)) {
    auto again = wire::encode(*m);
    if (!again || !std::equal(again->begin(), again->end(), bytes.begin(), bytes.end())) {
      std::abort();
    }
    (void)m->admission_check();
    (void)m->data.assert_val_corpus_held_out();
    (void)wire::debug(*m);
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = canonical_json_text(text)) {
    if (canonical_json_text(*c) != *c) std::abort();
  }
  if (auto k = read_kernel_manifest(text)) {
    (void)k->validate();
    (void)k->validate_params(text);
  }
  if (auto d = wire::from_json<DataAssignment>(text)) {
    auto again = wire::from_json<DataAssignment>(wire::to_json(*d));
    if (!again || *again != *d) std::abort();
  }
  if (auto e = wire::from_json<KernelExecutionConfig>(text)) (void)e->validate();
  (void)predictable_seed(text);
  (void)normalize_sha256_hex(text);
  return 0;
}
