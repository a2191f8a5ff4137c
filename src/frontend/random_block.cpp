#include "frontend/random_block.h"

#include <endian.h>

#include <cstring>
#include <memory>
#include <random>

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define HA_RANDOM_BLOCK_X86 1
#endif

namespace ha {

namespace {

constexpr size_t kStepBytes = 128;  // eight lanes, two words each
constexpr uint64_t kWordMask = 0x7FFFFFFF;

uint64_t splitmixNext(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

#ifdef HA_RANDOM_BLOCK_X86
// The same steps four lanes to a register, where the processor has AVX2: half the
// instructions per word.
__attribute__((target("avx2"))) void randomStepsAvx2(uint64_t* first, uint64_t* second, uint8_t* out, size_t count,
                                                      bool streaming) {
  const __m256i mask = _mm256_set1_epi64x(int64_t(kWordMask));
  __m256i x[2], y[2];
  for (int k = 0; k < 2; ++k) {
    x[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first) + k);
    y[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second) + k);
  }
  for (size_t n = 0; n < count; ++n, out += kStepBytes) {
    for (int k = 0; k < 2; ++k) {
      __m256i a = x[k];
      const __m256i b = y[k];
      a = _mm256_xor_si256(a, _mm256_slli_epi64(a, 23));
      const __m256i next = _mm256_xor_si256(_mm256_xor_si256(a, b),
                                            _mm256_xor_si256(_mm256_srli_epi64(a, 17), _mm256_srli_epi64(b, 26)));
      x[k] = b;
      y[k] = next;
      const __m256i r = _mm256_add_epi64(next, b);
      const __m256i low = _mm256_and_si256(r, mask);
      const __m256i high = _mm256_srli_epi64(r, 33);
      // Lanes 0 and 2, then 1 and 3, each as its (low, high) words; put back in lane order.
      const __m256i even = _mm256_unpacklo_epi64(low, high);
      const __m256i odd = _mm256_unpackhi_epi64(low, high);
      auto* at = reinterpret_cast<__m256i*>(out + 64 * k);
      if (streaming) {
        _mm256_stream_si256(at, _mm256_permute2x128_si256(even, odd, 0x20));
        _mm256_stream_si256(at + 1, _mm256_permute2x128_si256(even, odd, 0x31));
      } else {
        _mm256_storeu_si256(at, _mm256_permute2x128_si256(even, odd, 0x20));
        _mm256_storeu_si256(at + 1, _mm256_permute2x128_si256(even, odd, 0x31));
      }
    }
  }
  for (int k = 0; k < 2; ++k) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(first) + k, x[k]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(second) + k, y[k]);
  }
  if (streaming) _mm_sfence();
}

// All eight lanes in one register, where the processor has AVX-512: half the instructions
// of AVX2 again, and the three-way exclusive or in one. (GCC's own shift intrinsics read
// an undefined register that its warning then takes for an uninitialised variable.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) void randomStepsAvx512(uint64_t* first, uint64_t* second, uint8_t* out, size_t count,
                                                          bool streaming) {
  const __m512i mask = _mm512_set1_epi64(int64_t(kWordMask));
  // Lanes 0-3, then 4-7, each as its (low, high) words.
  const __m512i firstHalf = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
  const __m512i secondHalf = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
  __m512i x = _mm512_loadu_si512(first);
  __m512i y = _mm512_loadu_si512(second);
  for (size_t n = 0; n < count; ++n, out += kStepBytes) {
    __m512i a = x;
    const __m512i b = y;
    a = _mm512_xor_si512(a, _mm512_slli_epi64(a, 23));
    const __m512i next =
        _mm512_ternarylogic_epi64(_mm512_xor_si512(a, b), _mm512_srli_epi64(a, 17), _mm512_srli_epi64(b, 26), 0x96);
    x = b;
    y = next;
    const __m512i r = _mm512_add_epi64(next, b);
    const __m512i low = _mm512_and_si512(r, mask);
    const __m512i high = _mm512_srli_epi64(r, 33);
    const __m512i lower = _mm512_permutex2var_epi64(low, firstHalf, high);
    const __m512i upper = _mm512_permutex2var_epi64(low, secondHalf, high);
    if (streaming) {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(out), lower);
      _mm512_stream_si512(reinterpret_cast<__m512i*>(out + 64), upper);
    } else {
      _mm512_storeu_si512(out, lower);
      _mm512_storeu_si512(out + 64, upper);
    }
  }
  _mm512_storeu_si512(first, x);
  _mm512_storeu_si512(second, y);
  if (streaming) _mm_sfence();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

}  // namespace

bool RandomBlockWords::supports(Instructions set) {
#ifdef HA_RANDOM_BLOCK_X86
  switch (set) {
    case Instructions::Plain:
      return false;
    case Instructions::Sse2:
      return true;
    case Instructions::Avx2:
      return __builtin_cpu_supports("avx2");
    case Instructions::Avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
#else
  return set == Instructions::Plain;
#endif
}

RandomBlockWords::Instructions RandomBlockWords::widestSupported() {
  static const Instructions widest = [] {
    for (auto set : {Instructions::Avx512, Instructions::Avx2, Instructions::Sse2})
      if (supports(set)) return set;
    return Instructions::Plain;
  }();
  return widest;
}

RandomBlockWords::RandomBlockWords(uint64_t seed, Instructions use) : use_(use) {
  for (int i = 0; i < kLanes; ++i) {
    first_[i] = splitmixNext(seed);
    second_[i] = splitmixNext(seed) | 1;  // a lane of two zeros would stay zero
  }
}

uint64_t RandomBlockWords::nextSeed() {
  alignas(16) uint8_t words[kStepBytes];
  steps(words, 1, false);
  uint64_t seed;
  std::memcpy(&seed, words, sizeof seed);
  return seed ^ (uint64_t(words[8]) << 40) ^ (uint64_t(words[9]) << 48);
}

// Each lane's value r gives the words r & (2^31 - 1) and r >> 33, in that order; lane k's
// two words land at 16 k of each step's 128 bytes. The lanes stay in registers for a run.
void RandomBlockWords::steps(uint8_t* out, size_t count, bool streaming) {
#ifdef HA_RANDOM_BLOCK_X86
  if (use_ == Instructions::Avx512) {
    randomStepsAvx512(first_, second_, out, count, streaming && reinterpret_cast<uintptr_t>(out) % 64 == 0);
    return;
  }
  if (use_ == Instructions::Avx2) {
    randomStepsAvx2(first_, second_, out, count, streaming && reinterpret_cast<uintptr_t>(out) % 32 == 0);
    return;
  }
  const __m128i mask = _mm_set1_epi64x(int64_t(kWordMask));
  __m128i x[kLanes / 2], y[kLanes / 2];
  for (int k = 0; k < kLanes / 2; ++k) {
    x[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(first_) + k);
    y[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(second_) + k);
  }
  for (size_t n = 0; n < count; ++n, out += kStepBytes) {
    for (int k = 0; k < kLanes / 2; ++k) {
      __m128i a = x[k];
      const __m128i b = y[k];
      a = _mm_xor_si128(a, _mm_slli_epi64(a, 23));
      const __m128i next =
          _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(_mm_srli_epi64(a, 17), _mm_srli_epi64(b, 26)));
      x[k] = b;
      y[k] = next;
      const __m128i r = _mm_add_epi64(next, b);
      const __m128i low = _mm_and_si128(r, mask);
      const __m128i high = _mm_srli_epi64(r, 33);
      auto* at = reinterpret_cast<__m128i*>(out + 32 * k);
      if (streaming) {
        _mm_stream_si128(at, _mm_unpacklo_epi64(low, high));
        _mm_stream_si128(at + 1, _mm_unpackhi_epi64(low, high));
      } else {
        _mm_storeu_si128(at, _mm_unpacklo_epi64(low, high));
        _mm_storeu_si128(at + 1, _mm_unpackhi_epi64(low, high));
      }
    }
  }
  for (int k = 0; k < kLanes / 2; ++k) {
    _mm_store_si128(reinterpret_cast<__m128i*>(first_) + k, x[k]);
    _mm_store_si128(reinterpret_cast<__m128i*>(second_) + k, y[k]);
  }
  if (streaming) _mm_sfence();
#else
  (void)streaming;
  for (size_t n = 0; n < count; ++n, out += kStepBytes) {
    for (int k = 0; k < kLanes; ++k) {
      uint64_t a = first_[k];
      const uint64_t b = second_[k];
      a ^= a << 23;
      const uint64_t next = a ^ b ^ (a >> 17) ^ (b >> 26);
      first_[k] = b;
      second_[k] = next;
      const uint64_t r = next + b;
      const uint64_t words[2] = {htole64(r & kWordMask), htole64(r >> 33)};
      std::memcpy(out + 16 * k, words, sizeof words);
    }
  }
#endif
}

void RandomBlockWords::fill(uint8_t* at, size_t size, bool streaming) {
  const size_t whole = size / kStepBytes;
  steps(at, whole, streaming && reinterpret_cast<uintptr_t>(at) % 16 == 0);
  const size_t i = whole * kStepBytes;
  if (i == size) return;
  // The last part: whole words of one more step, then zeros (a recycled buffer still holds
  // an earlier payload, so every byte is written).
  alignas(16) uint8_t last[kStepBytes];
  steps(last, 1, false);
  const size_t words = (size - i) / 8 * 8;
  std::memcpy(at + i, last, words);
  std::memset(at + i + words, 0, size - i - words);
}

RandomBlockWords& threadRandomBlockWords() {
  // On the heap, made on first use: a generator in static TLS would sit at the top of every
  // thread's stack, and push an idle session's thread onto one more page of it.
  thread_local std::unique_ptr<RandomBlockWords> words;
  if (!words)
    words = std::make_unique<RandomBlockWords>((uint64_t(std::random_device()()) << 32) ^ std::random_device()());
  return *words;
}

}  // namespace ha
