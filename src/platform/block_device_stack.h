#pragma once
// What lies beneath a block device, down its stack of device-mapper and loop devices:
// whether a dm-crypt mapping is on the way, and the loop device at the bottom with its
// backing file (a mounted disk image). Read from sysfs only (the system path SysClassBlock).
#include <optional>
#include <string>

namespace ha {

struct BlockDeviceStack {
  bool encrypted = false;                 // a dm-crypt mapping ("CRYPT-" uuid) is on the way
  std::optional<std::string> loopDevice;  // "loop3"
  std::optional<std::string> backingFile; // the loop device's backing file
};

// The stack beneath the device the kernel names `name` ("dm-0", "loop3", "sda1"). Follows
// the first underlying device of each mapping, at most 16 levels; none when sysfs does not
// know the device.
std::optional<BlockDeviceStack> blockDeviceStack(const std::string& name);

}  // namespace ha
