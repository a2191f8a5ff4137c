#pragma once
// What the fork copy and comparison tests share: a store over real files whose transfers a
// test can watch and break (the fake side of a copy), two managers with their buffers and
// record, and files of a known byte pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filemanager/core/copy_params.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/macfs/linux_store.h"
#include "support/temp_dir.h"

namespace ha::test {

// The Linux store with hooks on the transfers. A hook that answers a code (a Darwin errno)
// fails the call with it; 0 lets it run.
class WatchedStore : public macfs::LinuxStore {
 public:
  struct Transfer {
    char kind;  // 'r' read, 'w' write, 'k' kernel copy
    uint64_t offset;
    size_t length;
    std::thread::id thread;
  };

  std::function<int(uint64_t offset)> failRead, failWrite, failPreallocate;
  // Answers for the kernel's copy at an offset instead of the kernel: a code, or nothing.
  std::function<std::optional<int>(uint64_t offset)> kernelCopyAnswer;
  uint64_t kernelCopyMost = 0;  // a kernel that moves at most this much per call; 0: no limit
  // Changes the bytes of a write before they go to the file.
  std::function<void(uint64_t offset, std::vector<uint8_t>& bytes)> corruptWrite;
  std::optional<uint64_t> freeBytes;  // what the volume reports free; nothing: statfs
  bool volumeStatusFails = false;
  std::chrono::milliseconds transferDelay{0};  // every read and write takes this long first

  std::vector<Transfer> transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
  }
  int transfersFinished() const { return finished_.load(); }

  macfs::Result<uint64_t> readForkAt(int fd, uint64_t offset, uint8_t* buffer, size_t length, size_t room,
                                     macfs::ReadFrom from) override {
    note('r', offset, length);
    std::this_thread::sleep_for(transferDelay);
    Finished f{finished_};
    if (failRead)
      if (int code = failRead(offset)) return macfs::Failure{code};
    return LinuxStore::readForkAt(fd, offset, buffer, length, room, from);
  }
  macfs::Result<uint64_t> writeForkAt(int fd, uint64_t offset, std::span<const uint8_t> bytes) override {
    note('w', offset, bytes.size());
    std::this_thread::sleep_for(transferDelay);
    Finished f{finished_};
    if (failWrite)
      if (int code = failWrite(offset)) return macfs::Failure{code};
    if (corruptWrite) {
      std::vector<uint8_t> changed(bytes.begin(), bytes.end());
      corruptWrite(offset, changed);
      return LinuxStore::writeForkAt(fd, offset, changed);
    }
    return LinuxStore::writeForkAt(fd, offset, bytes);
  }
  macfs::Status preallocateFork(int fd, uint64_t offset, uint64_t count) override {
    if (failPreallocate)
      if (int code = failPreallocate(offset)) return macfs::Failure{code};
    return LinuxStore::preallocateFork(fd, offset, count);
  }
  macfs::Result<uint64_t> copyForkRange(int from, int to, uint64_t offset, uint64_t count) override {
    note('k', offset, count);
    if (kernelCopyAnswer)
      if (auto answer = kernelCopyAnswer(offset)) {
        if (*answer == 0) return uint64_t(0);
        return macfs::Failure{*answer};
      }
    if (kernelCopyMost) count = std::min(count, kernelCopyMost);
    return LinuxStore::copyForkRange(from, to, offset, count);
  }
  macfs::Result<macfs::VolumeStatus> volumeStatus(const std::string& path) override {
    if (volumeStatusFails) return macfs::Failure{5};
    auto status = LinuxStore::volumeStatus(path);
    if (status && freeBytes) {
      macfs::VolumeStatus s = *status;
      s.blockSize = 1;
      s.availableBlocks = *freeBytes;
      return s;
    }
    return status;
  }

 private:
  struct Finished {
    std::atomic<int>& count;
    ~Finished() { ++count; }
  };
  void note(char kind, uint64_t offset, size_t length) {
    std::lock_guard lock(mutex_);
    transfers_.push_back({kind, offset, length, std::this_thread::get_id()});
  }
  mutable std::mutex mutex_;
  std::vector<Transfer> transfers_;
  std::atomic<int> finished_{0};
};

// The byte at `offset` of every test file: no block repeats another at any block size used.
inline uint8_t patternByte(uint64_t offset) { return uint8_t((offset * 7 + offset / 251 + 3) & 0xFF); }

inline std::string patternBytes(uint64_t size) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) bytes[i] = char(patternByte(i));
  return bytes;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A source and a destination manager over watched stores, and a record with two buffers of
// `blockSize` bytes lent by the destination manager.
struct CopySides {
  explicit CopySides(uint64_t blockSize, const std::filesystem::path& folder = {})
      : root(folder.empty() ? dir.path() : folder) {
    params.options.sourceManager = source;
    params.options.destinationManager = destination;
    params.options.bufferSize = blockSize;
    pooled[0] = destination->copyBuffers().allocate(int64_t(blockSize));
    pooled[1] = destination->copyBuffers().allocate(int64_t(blockSize));
    params.buffers.first = pooled[0];
    params.buffers.second = pooled[1];
    setKernelCopy(false);
  }
  ~CopySides() {
    destination->copyBuffers().release(pooled[0]);
    destination->copyBuffers().release(pooled[1]);
  }
  void setKernelCopy(bool on) {
    source->updateSettings([&](VLFileManager::Settings& s) { s.kernelCopy = on; });
    destination->updateSettings([&](VLFileManager::Settings& s) { s.kernelCopy = on; });
  }
  std::string path(const std::string& name) const { return (root / name).string(); }

  TempDir dir;
  std::filesystem::path root;
  std::shared_ptr<WatchedStore> sourceStore = std::make_shared<WatchedStore>();
  std::shared_ptr<WatchedStore> destinationStore = std::make_shared<WatchedStore>();
  std::shared_ptr<VLFileManager> source = VLFileManager::create(sourceStore);
  std::shared_ptr<VLFileManager> destination = VLFileManager::create(destinationStore);
  CopyParams params;
  uint8_t* pooled[2] = {nullptr, nullptr};
};

}  // namespace ha::test
