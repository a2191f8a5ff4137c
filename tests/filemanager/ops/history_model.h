#pragma once
// The history queries' model (history_oracle.py) as tests call it: cases written as JSON,
// and the model's answers set beside the agent's, one line per case, so that a difference
// names its case.
#include <fstream>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/test_paths.h"

namespace ha::test {

inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }
inline std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

struct ModelComparison {
  std::vector<std::string> answered, expected;
};

// `cases` as the model reads them; `answers[i]` the JSON list of [at, beneath] pairs the
// query of case i gave; `labels[i]` its name. `file`: where the cases are written.
inline ModelComparison compareWithModel(const std::string& file, const std::vector<std::string>& cases,
                                        const std::vector<std::string>& answers,
                                        const std::vector<std::string>& labels) {
  std::ofstream(file) << jsonList(cases);
  std::string model = commandOutput(std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR +
                                    "/tests/filemanager/ops/history_oracle.py' '" + file + "'");
  std::erase(model, ' ');
  std::erase(model, '\n');
  ModelComparison out;
  for (size_t i = 0, at = 1; i < answers.size(); ++i) {
    out.answered.push_back(labels[i] + ": " + answers[i]);
    out.expected.push_back(labels[i] + ": " + model.substr(std::min(at, model.size()), answers[i].size()));
    at += answers[i].size() + 1;
  }
  return out;
}

}  // namespace ha::test
