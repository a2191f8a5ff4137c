#pragma once
// Sends the console log to a file of a temporary folder for one test and reads it back.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/console_log.h"
#include "support/temp_dir.h"

namespace ha::test {

class ConsoleCapture {
 public:
  ConsoleCapture() { EXPECT_TRUE(redirectConsoleLoggingToPath((dir_ / "console.log").string())); }
  ~ConsoleCapture() { redirectConsoleLoggingToPath(std::nullopt); }
  std::vector<std::string> lines() const {
    std::ifstream in(dir_ / "console.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> linesContaining(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace ha::test
