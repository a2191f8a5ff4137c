#pragma once
// The store over the Linux file system.
#include <memory>

#include "filemanager/macfs/store.h"

namespace ha::macfs {

class LinuxStore final : public Store {
 public:
  Result<ItemStatus> itemStatus(const std::string& path) override;
  Result<std::string> linkDestination(const std::string& path) override;
  Status createDirectory(const std::string& path, uint32_t permissions) override;
};

// The process's Linux store (it keeps no state, so every manager can share it).
std::shared_ptr<Store> linuxStore();

}  // namespace ha::macfs
