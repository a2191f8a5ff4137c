#pragma once
// The words of the random test block: little-endian 64-bit words, each holding a value in
// random()'s range [0, 2^31). random() takes a process-wide lock per call, and even a
// one-lane generator made a large block cost more than sending it, so the words come from
// eight xorshift128+ lanes side by side (on x86-64 in vector registers, as wide as the
// processor has; the same words from plain code elsewhere).
#include <cstddef>
#include <cstdint>

namespace ha {

class RandomBlockWords {
 public:
  // The instructions the steps are made with: the same words from each.
  enum class Instructions { Plain, Sse2, Avx2, Avx512 };
  static bool supports(Instructions set);
  static Instructions widestSupported();

  // Lanes seeded from `seed` (expanded with splitmix64, so no lane starts at zero), stepped
  // with `use`, which must be supported.
  explicit RandomBlockWords(uint64_t seed, Instructions use = widestSupported());
  // Writes [at, at + size): whole words, then zeros. Calls in whole 128-byte steps run on
  // as one call would. `streaming` bypasses the caches, for a block written now and read
  // much later; a part about to be sent is better left in them.
  void fill(uint8_t* at, size_t size, bool streaming);
  // A seed for another generator (one that may run on another thread).
  uint64_t nextSeed();

 private:
  static constexpr int kLanes = 8;
  // `count` steps of every lane, 128 bytes of words each.
  void steps(uint8_t* out, size_t count, bool streaming);

  alignas(16) uint64_t first_[kLanes];
  alignas(16) uint64_t second_[kLanes];
  Instructions use_;
};

// The calling thread's generator, seeded from the system's random source on first use.
RandomBlockWords& threadRandomBlockWords();

}  // namespace ha
