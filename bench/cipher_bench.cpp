// Blowfish-CBC on 4 MiB: the payload cipher next to bare OpenSSL EVP calls on a context that
// is keyed once and reused, as "openssl speed" measures it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>

#include "base/general_cipher.h"

namespace {

// A whole number of Blowfish's 8-byte blocks, so padding adds one full block when encrypting:
// 4194304 bytes in, 4194312 out.
constexpr size_t kSize = 4 * 1024 * 1024;
const std::array<uint8_t, 16> kKey = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87,
                                      0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};
const std::array<uint8_t, 8> kIv = {1, 2, 3, 4, 5, 6, 7, 8};

ha::Bytes buffer() {
  ha::Bytes b(kSize);
  // Keeps bits 24 to 31 of the product, a repeatable pattern without a random generator: i = 1
  // gives 0x9E, i = 2 gives 0x3C.
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 2654435761u >> 24);
  return b;
}

void BM_PayloadCipher(benchmark::State& state) {
  bool encrypt = state.range(0) != 0;
  ha::VLBGeneralCipher cipher(kKey, kIv);
  ha::Bytes plain = buffer();
  // Made before the loop, so decryption has valid input and its preparation is not timed.
  ha::Bytes cipherText = *cipher.encryptData(plain);
  for (auto _ : state) {
    auto out = encrypt ? cipher.encryptData(plain) : cipher.decryptData(cipherText);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_PayloadCipher)->ArgName("encrypt")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_RawOpenSslBlowfishCbc(benchmark::State& state) {
  int encrypt = int(state.range(0));
  // A separate library context keeps the providers loaded here out of the process's default one.
  // Blowfish comes from OpenSSL 3's legacy provider.
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  OSSL_PROVIDER_load(lib, "default");
  if (!OSSL_PROVIDER_load(lib, "legacy")) {
    state.SkipWithError("no legacy provider");
    return;
  }
  EVP_CIPHER* bf = EVP_CIPHER_fetch(lib, "BF-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, bf, kKey.data(), kIv.data(), encrypt, nullptr);
  ha::Bytes in = encrypt ? buffer() : *ha::VLBGeneralCipher(kKey, kIv).encryptData(buffer());
  ha::Bytes out(in.size() + 8);
  for (auto _ : state) {
    int n = 0, m = 0;
    // Null cipher and key keep the key schedule made above; only the IV is set again, since CBC
    // chaining has changed it during the previous pass.
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, kIv.data(), encrypt, nullptr);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    // Final writes behind the n bytes Update produced. When encrypting, that is the padding block,
    // which the 8 spare bytes of the output hold.
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(bf);
  OSSL_LIB_CTX_free(lib);
}
BENCHMARK(BM_RawOpenSslBlowfishCbc)->ArgName("encrypt")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
