// labels: unit concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/general_cipher.h"

using ha::Bytes;
using ha::VLBGeneralCipher;

// One cipher object per connection is used by every thread of the session at once.
TEST(PayloadCipherConcurrency, EightThreadsOnOneObjectAgree) {
  VLBGeneralCipher cipher("shared by eight threads");
  std::vector<Bytes> plains, expected;
  // The expected ciphertexts are made on one thread first. Afterwards both vectors are only read,
  // so the threads need no lock for them.
  for (size_t n : {0, 1, 8, 9, 63, 1000, 65536}) {
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 7 + n);
    plains.push_back(p);
    expected.push_back(*cipher.encryptData(p));
  }
  // Threads only count failures; the single assertion runs after the joins.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // Thread 3 in round 5 takes index 8 % 7 = 1, so different lengths are in work at once.
        size_t k = size_t(t + round) % plains.size();
        auto out = cipher.encryptData(plains[k]);
        if (!out || *out != expected[k]) ++mismatches;
        // Decrypts the stored ciphertext, not out, so a failed encryption is not counted twice.
        auto back = cipher.decryptData(expected[k]);
        if (!back || *back != plains[k]) ++mismatches;
        if (VLBGeneralCipher::hashData(plains[k], VLBGeneralCipher::kSchemeSHA256)->size() != 32) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}
