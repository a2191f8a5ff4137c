#pragma once
// Scratch folders of files for the benches that read folders: made once under $TMPDIR (or
// /tmp) and removed with everything in them at the end.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ha::bench {

// The number in the environment variable `name`, else `fallback`.
inline int64_t countFromEnvironment(const char* name, int64_t fallback) {
  const char* n = std::getenv(name);
  return n ? std::atoll(n) : fallback;
}

// A fresh folder whose name starts with `prefix`, removed with its contents at the end.
struct ScratchFolder {
  std::filesystem::path path;
  explicit ScratchFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() { std::filesystem::remove_all(path); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// Files "file0" to "file<count - 1>" in `folder`, file i holding i % 100 bytes.
inline void makeSmallFiles(const std::filesystem::path& folder, int64_t count) {
  const int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int64_t i = 0; at >= 0 && i < count; ++i) {
    const int fd = ::openat(at, ("file" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    const std::string text(size_t(i % 100), 'x');
    if (::write(fd, text.data(), text.size()) < 0) {}
    ::close(fd);
  }
  if (at >= 0) ::close(at);
}

}  // namespace ha::bench
