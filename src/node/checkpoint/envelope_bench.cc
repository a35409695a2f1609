// Sealed tensor envelopes: seal then open of one activation, beside the
// same amount of ChaCha20-Poly1305 sealing and opening through OpenSSL's EVP
// interface (what `openssl speed -evp chacha20-poly1305` measures) in the
// same run. Bytes are the tensor's f32 payload.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "node/checkpoint/tensor_envelope_seal.h"
#include "node/checkpoint/test_util.h"

namespace quorvane::node::checkpoint {
namespace {

backend::Tensor activation(size_t bytes) {
  const uint32_t width = 1024;
  const uint32_t rows = static_cast<uint32_t>(bytes / 4 / width);
  std::vector<float> v(size_t{rows} * width);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.25f * static_cast<float>(i % 977);
  return backend::Tensor{{rows, width}, std::move(v), {}};
}

void BM_EnvelopeSealOpen(benchmark::State& state) {
  crypto::TensorSession a, b;
  for (size_t i = 0; i < 32; ++i) {
    a.send_key[i] = b.recv_key[i] = static_cast<uint8_t>(i);
    a.recv_key[i] = b.send_key[i] = static_cast<uint8_t>(100 + i);
  }
  const auto assign = testing::test_assign();
  const auto t = activation(static_cast<size_t>(state.range(0)));
  uint64_t mb = 0;
  for (auto _ : state) {
    auto env = encrypt_envelope(assign, a, 0, 1, ++mb, t, plain_codecs());
    if (!env) {
      state.SkipWithError(env.error().message().c_str());
      return;
    }
    auto back = decrypt_shaped(assign, b, *env, 1024, std::nullopt, plain_codecs());
    if (!back) {
      state.SkipWithError(back.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(back->data.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One EVP seal and one EVP open of the same length, contexts reused.
void BM_OpensslChaChaPolySealOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> plain(n, 0x5a), sealed(n), opened(n);
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 16> tag{};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> enc(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> dec(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(enc.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  uint64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    std::memcpy(iv.data(), &seq, sizeof seq);
    int len = 0;
    EVP_EncryptInit_ex(enc.get(), nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(enc.get(), sealed.data(), &len, plain.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(enc.get(), sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    EVP_DecryptInit_ex(dec.get(), nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(dec.get(), opened.data(), &len, sealed.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
    if (EVP_DecryptFinal_ex(dec.get(), opened.data() + len, &len) != 1) {
      state.SkipWithError("OpenSSL open failed");
      return;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_EnvelopeSealOpen)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();
BENCHMARK(BM_OpensslChaChaPolySealOpen)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();

}  // namespace
}  // namespace quorvane::node::checkpoint
