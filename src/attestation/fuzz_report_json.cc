// Arbitrary text as the JSON attestation documents (Secure Enclave, NVIDIA,
// Intel TDX): refusals are fine, crashes are not. A document that reads must
// give signing bytes that read back to the same report.
#include <cstdlib>

#include "attestation/apple_se.h"
#include "attestation/intel_tdx.h"
#include "attestation/nvidia_cc.h"
#include "wire/wire.h"

namespace {
std::string_view text_of(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  using namespace quorvane::attestation;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = wire::from_json<AttestationDoc>(text)) {
    auto again = wire::from_json<AppleSeReport>(text_of(doc->report_signing_bytes()));
    if (!again || !(*again == doc->report)) std::abort();
  }
  if (auto doc = wire::from_json<NvidiaCcDoc>(text)) {
    auto again = wire::from_json<NvidiaCcReport>(text_of(signing_bytes(doc->report)));
    if (!again || !(*again == doc->report)) std::abort();
  }
  if (auto report = wire::from_json<IntelTdxReport>(text)) {
    auto again = wire::from_json<IntelTdxReport>(text_of(report->signing_bytes()));
    if (!again || !(*again == *report)) std::abort();
  }
  return 0;
}
