// halvo-disktool: what the file manager's shell tasks ask about a disk or volume.
// "info -plist ID", ID a file-system UUID (any case), a /dev node or the kernel's name of a
// block device; the answer on standard output is a property list dictionary:
//   DeviceIdentifier  "sda2"          DeviceNode  "/dev/sda2"
//   MountPoint        its mount, "" when it has none
//   VolumeName        the label, else the mount's last component, else ""
//   VolumeUUID        the file system's UUID in upper case (when it has one)
//   WholeDisk         whether it is a whole disk
//   ParentWholeDisk   the whole disk holding it ("sda" for sda2; a mapping's disk beneath it)
//   Content           a whole disk's partition scheme: "GUID_partition_scheme" (GPT),
//                     "FDisk_partition_scheme" (MBR), else the table's own name
// Exit status 0; 1 for a usage error or an ID that names no block device.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/plist.h"
#include "base/value.h"
#include "platform/command_line.h"
#include "platform/disk_identity.h"

namespace {

using ha::Value;

std::string partitionScheme(const std::string& table) {
  if (table == "gpt") return "GUID_partition_scheme";
  if (table == "dos") return "FDisk_partition_scheme";
  return table;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

Value infoDictionary(const ha::DiskIdentity& d) {
  const std::string mountPoint = d.mountPoint.value_or("");
  std::string volumeName;
  if (d.label)
    volumeName = *d.label;
  else if (!mountPoint.empty() && mountPoint != "/")
    volumeName = std::filesystem::path(mountPoint).filename().string();
  Value info = Value::dictionary({{"DeviceIdentifier", Value(d.name)},
                                  {"DeviceNode", Value(d.node)},
                                  {"MountPoint", Value(mountPoint)},
                                  {"VolumeName", Value(volumeName)},
                                  {"WholeDisk", Value::boolean(d.wholeDisk)},
                                  {"ParentWholeDisk", Value(d.parentWholeDisk)}});
  if (d.uuid) info.set("VolumeUUID", Value(upper(*d.uuid)));
  if (d.wholeDisk && d.partitionTable) info.set("Content", Value(partitionScheme(*d.partitionTable)));
  return info;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: halvo-disktool info -plist ID\n       halvo-disktool --help | --version\n";
  ha::answerHelpOrVersion(argc, argv, "halvo-disktool", kUsage);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3 || args[0] != "info" || args[1] != "-plist") {
    const std::string why = args.empty()        ? "a command is needed"
                            : args[0] != "info" ? "unknown argument " + args[0]
                                                : "info needs -plist and an ID";
    std::cerr << "halvo-disktool: " << why << "\n" << kUsage;
    return 1;  // its callers read 1 as "no such disk" or a wrong call alike
  }
  auto disk = ha::diskIdentity(args[2]);
  if (!disk) {
    // Programs ask for volumes that may be away and read the exit status; only a person at a
    // terminal is told in words (the file manager logs whatever a tool writes to its error).
    if (::isatty(STDERR_FILENO)) std::cerr << "halvo-disktool: could not find disk: " << args[2] << "\n";
    return 1;
  }
  auto text = ha::writePropertyList(infoDictionary(*disk), ha::PlistFormat::XML);
  if (!text) return 1;
  std::fwrite(text->data(), 1, text->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
