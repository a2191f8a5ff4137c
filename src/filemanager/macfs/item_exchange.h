#pragma once
// Swapping two items in one step, and telling which inode an open descriptor is: what
// replacing an item with one built beside it, and reading a file only when it is still the
// item that was looked at, need. Failures carry the Darwin errno.
#include <cstdint>
#include <string>

#include "filemanager/macfs/result.h"

namespace ha::macfs {

class ItemExchange {
 public:
  virtual ~ItemExchange() = default;
  // Exchanges the items at `a` and `b` atomically (final links themselves, never followed):
  // each name then holds what the other held. 16 (EBUSY) when either is a mount point.
  virtual Status exchangeItems(const std::string& a, const std::string& b) = 0;
  // The inode number of what the descriptor has open.
  virtual Result<uint64_t> inodeOfDescriptor(int fd) = 0;
};

}  // namespace ha::macfs
