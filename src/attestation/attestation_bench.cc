// Costs of the bounded verification paths: a worst-size CBOR item, the
// fingerprint walk, a full NVIDIA verification with an 8-link chain, and a
// Secure Enclave verification of a self-provisioned chain.
#include <benchmark/benchmark.h>

#include "attestation/apple_se.h"
#include "attestation/cbor.h"
#include "attestation/nvidia_cc.h"
#include "attestation/producer.h"
#include "attestation/spki.h"
#include "crypto/ed25519.h"
#include "wire/wire.h"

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
  std::vector<crypto::Ed25519Seed> seeds(9);
  for (size_t i = 0; i < seeds.size(); ++i) seeds[i].fill(static_cast<uint8_t>(i + 1));
  auto pub = [](const crypto::Ed25519Seed& s) {
    auto p = crypto::ed25519_public(s);
    return std::vector<uint8_t>(p.begin(), p.end());
  };
  NvidiaCcDoc doc;
  doc.report.gpu = {pub(seeds[0]), true, GpuArch::kBlackwell, {"f", "v"}};
  doc.report.host = {HostTeeKind::kTdx, "m", pub(seeds[0])};
  doc.report.binary_hash = "b";
  for (size_t i = 0; i < 8; ++i) {
    CertLink l{pub(seeds[i]), pub(seeds[i + 1]), i > 0, {}};
    auto sig = crypto::sign_ed25519(seeds[i + 1], l.message());
    l.signature.assign(sig.begin(), sig.end());
    doc.chain.push_back(l);
  }
  NvidiaCcVerifierBuilder b;
  b = *std::move(b).trust_root_bytes(pub(seeds[8]));
  b.bless_binary("b");
  auto v = std::move(b).build();
  const std::string json = wire::to_json(doc);
  auto sig = crypto::sign_ed25519(seeds[0], signing_bytes(doc.report));
  SignedAttestation env{
      AttestationRoot::kNvidiaCc, "b", {json.begin(), json.end()}, {sig.begin(), sig.end()}};
  for (auto _ : state) benchmark::DoNotOptimize(v->verify(env));
}
BENCHMARK(BM_NvidiaVerifyEightLinks);

void BM_AppleSeVerifySelfProvisioned(benchmark::State& state) {
  const auto bundle = provision_self_signed("Bench");
  auto producer = *AppleSeProducer::from_bundle(bundle.device_key_der, bundle.chain);
  AttestationDoc doc;
  doc.report.device_id = producer.device_id();
  doc.report.binary_hash = "b";
  doc.report.measurement = {true, true, true, std::nullopt};
  for (const auto& c : producer.chain()) doc.chain.push_back({c});
  SignedAttestation env{AttestationRoot::kAppleSe, "b", doc.to_bytes(),
                        *producer.signer().sign(doc.report_signing_bytes())};
  AppleSeVerifierBuilder b;
  b.bless_binary("b");
  auto v = (*std::move(b).trust_root_der(bundle.root_der)).build();
  for (auto _ : state) benchmark::DoNotOptimize(v->verify(env));
}
BENCHMARK(BM_AppleSeVerifySelfProvisioned);

}  // namespace
}  // namespace quorvane::attestation
