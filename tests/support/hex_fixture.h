#pragma once
// Bytes of a hand-written hex fixture in tests/fixtures/: "#" starts a comment, "XX*N"
// repeats a byte N times, whitespace is ignored. An unreadable file fails the test.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/value.h"
#include "support/test_paths.h"

namespace ha::test {

inline Bytes hexFixture(const std::string& name) {
  std::ifstream in(std::string(HA_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  Bytes out;
  std::string line;
  auto byteOf = [&](const std::string& hex, size_t at) { return uint8_t(std::stoul(hex.substr(at, 2), nullptr, 16)); };
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    while (words >> word) {
      if (auto star = word.find('*'); star != std::string::npos) {
        out.insert(out.end(), std::stoul(word.substr(star + 1)), byteOf(word, 0));
        continue;
      }
      EXPECT_EQ(word.size() % 2, 0u) << name << ": " << word;
      for (size_t i = 0; i + 1 < word.size(); i += 2) out.push_back(byteOf(word, i));
    }
  }
  return out;
}

}  // namespace ha::test
