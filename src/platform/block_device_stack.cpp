/*
 * Resolves a device name to its sysfs folder, then walks down one level at a time: from a
 * partition to its parent, from a mapping to its first underlying device. The walk ends at a loop
 * device, at anything that is not a mapping, or after 16 levels, and whatever was gathered by then
 * is returned.
 */
#include "platform/block_device_stack.h"

#include <filesystem>
#include <fstream>

#include "platform/system_paths.h"

namespace ha {
namespace {

namespace fs = std::filesystem;

std::string firstLineOf(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The one device a mapping is built on (the first, in name order, when there are several).
std::optional<fs::path> underlyingDevice(const fs::path& device) {
  std::error_code ec;
  std::optional<fs::path> first;
  // With `ec`, a missing "slaves" folder yields no entries instead of throwing, so `first` stays
  // empty.
  for (const auto& entry : fs::directory_iterator(device / "slaves", ec)) {
    if (!first || entry.path().filename() < first->filename()) first = entry.path();
  }
  if (!first) return std::nullopt;
  auto real = fs::canonical(*first, ec);
  return ec ? std::nullopt : std::optional<fs::path>(real);
}

}  // namespace

std::optional<BlockDeviceStack> blockDeviceStack(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  // Resolving the class link gives the device's real folder, where a partition lies inside its
  // disk; the parent_path() step below relies on that.
  fs::path current = fs::canonical(fs::path(SystemPaths::get(SystemPath::SysClassBlock)) / name, ec);
  if (ec) return std::nullopt;
  BlockDeviceStack stack;
  for (int level = 0; level < 16; ++level) {
    // A partition of a loop device: the loop device is its parent.
    if (fs::exists(current / "partition")) current = current.parent_path();
    if (fs::exists(current / "loop")) {
      stack.loopDevice = current.filename().string();
      const std::string backing = firstLineOf(current / "loop" / "backing_file");
      if (!backing.empty()) stack.backingFile = backing;
      break;
    }
    if (!fs::exists(current / "dm")) break;
    if (firstLineOf(current / "dm" / "uuid").starts_with("CRYPT-")) stack.encrypted = true;
    auto below = underlyingDevice(current);
    if (!below) break;
    current = *below;
  }
  return stack;
}

}  // namespace ha
