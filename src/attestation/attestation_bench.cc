// Costs of the bounded verification paths: a worst-size CBOR item, the
// fingerprint walk, a full NVIDIA verification with an 8-link chain, and a
// Secure Enclave verification of a self-provisioned chain.
#include <benchmark/benchmark.h>

#include "attestation/apple_se.h"
#include "attestation/cbor.h"
#include "attestation/nvidia_cc.h"
#include "attestation/producer.h"
#include "attestation/spki.h"
#include "attestation/test_support.h"
#include "crypto/ed25519.h"

namespace quorvane::attestation {
namespace {

void BM_CborByteStringAtTheCap(benchmark::State& state) {
  std::vector<uint8_t> item = {0x59, 0x7f, 0xfd};
  item.resize(32768, 0xab);
  for (auto _ : state) benchmark::DoNotOptimize(read_cbor(item, 4));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * item.size()));
}
BENCHMARK(BM_CborByteStringAtTheCap);

void BM_CborArrayOfSmallItems(benchmark::State& state) {
  std::vector<uint8_t> item = {0x99, 0x7f, 0xfd};
  item.resize(32768, 0x01);
  for (auto _ : state) benchmark::DoNotOptimize(read_cbor(item, 4));
}
BENCHMARK(BM_CborArrayOfSmallItems);

void BM_FingerprintOfCertificate(benchmark::State& state) {
  const auto bundle = provision_self_signed("Bench");
  for (auto _ : state) benchmark::DoNotOptimize(from_cert_der(bundle.chain[0]));
}
BENCHMARK(BM_FingerprintOfCertificate);

void BM_NvidiaVerifyEightLinks(benchmark::State& state) {
  using testing::pub;
  std::vector<crypto::Ed25519Seed> seeds;
  for (uint8_t i = 1; i <= 9; ++i) seeds.push_back(testing::seed(i));
  NvidiaCcDoc doc;
  doc.report.gpu = {pub(seeds[0]), true, GpuArch::kBlackwell, {"f", "v"}};
  doc.report.host = {HostTeeKind::kTdx, "m", pub(seeds[0])};
  doc.report.binary_hash = "b";
  for (size_t i = 0; i < 8; ++i) doc.chain.push_back(testing::link(seeds[i], seeds[i + 1], i > 0));
  NvidiaCcVerifierBuilder b;
  b = *std::move(b).trust_root_bytes(pub(seeds[8]));
  b.bless_binary("b");
  auto v = std::move(b).build();
  const SignedAttestation env =
      testing::nvidia_envelope(doc, seeds[0], AttestationRoot::kNvidiaCc, "b");
  for (auto _ : state) benchmark::DoNotOptimize(v->verify(env));
}
BENCHMARK(BM_NvidiaVerifyEightLinks);

void BM_AppleSeVerifySelfProvisioned(benchmark::State& state) {
  const auto bundle = provision_self_signed("Bench");
  auto producer = *AppleSeProducer::from_bundle(bundle.device_key_der, bundle.chain);
  const SignedAttestation env = testing::self_provisioned_envelope(producer);
  AppleSeVerifierBuilder b;
  b.bless_binary("b");
  auto v = (*std::move(b).trust_root_der(bundle.root_der)).build();
  for (auto _ : state) benchmark::DoNotOptimize(v->verify(env));
}
BENCHMARK(BM_AppleSeVerifySelfProvisioned);

}  // namespace
}  // namespace quorvane::attestation
