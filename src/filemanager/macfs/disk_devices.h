#pragma once
// What lies beneath a volume's block device: encryption and a disk image's file
// (platform/block_device_stack.h).
#include <optional>
#include <string>

#include "platform/block_device_stack.h"

namespace ha::macfs {

class DiskDevices {
 public:
  virtual ~DiskDevices() = default;
  // The stack beneath a volume's block device (BlockDeviceFacts::name).
  virtual std::optional<BlockDeviceStack> deviceStack(const std::string& name) = 0;
};

}  // namespace ha::macfs
