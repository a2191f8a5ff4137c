#pragma once
// A temporary system root for one test: a fresh folder (TempDir) that HALVOAGENT_SYSROOT
// points at while the object lives; removed with everything in it.
#include <string>

#include "support/temp_dir.h"

namespace ha::test {

class TempRoot {
 public:
  // With installResources, the bundle resources are installed into it the way `make run`
  // does (scripts/install-dev-root.sh).
  explicit TempRoot(bool installResources = false);
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the root.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  TempDir dir_;
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Removes a folder tree (no symbolic links followed).
void removeTree(const std::string& path);
// Writes `text` into a new file with the given mode.
bool writeTextFile(const std::string& path, const std::string& text, unsigned mode = 0644);
std::string readTextFile(const std::string& path);

}  // namespace ha::test
