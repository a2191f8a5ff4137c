#pragma once
// The one table of system locations. Every path the product touches outside the user's
// files comes from here, so that HALVOAGENT_SYSROOT (tests, development runs) moves all of
// them at once.
#include <string>
#include <string_view>

namespace ha {

enum class SystemPath {
  LogDir,                // console log folder
  SupportDir,            // shared support folder: status, port, sessions, errors, tunables
  PrefsDir,              // preference domains, one property list each
  ResourcesDir,          // bundle resources: information list, string tables, provider tables
  ProgramsDir,           // the agent and its companion programs
  HelperToolDir,         // the privileged helper tool
  RunDir,                // runtime files
  VolumesRoot,           // where removable volumes are mounted
  SysClassNet,           // network interfaces (sysfs)
  MachineId,             // machine identifier file
  MachineInfo,           // pretty host name and friends
  MachineFactsOverride,  // machine-facts settings: presented OS version (KEY=VALUE lines)
  PasswdFile,
  GroupFile,
  CABundle,  // trusted certificate authorities for outgoing TLS
  OsRelease,
  CrashReportsDir,         // crash reports of the agent, written by its supervisor
  SystemdRunDir,           // present when systemd is the service manager
  TimeZoneFile,            // the system time zone (usually a link into the zone database)
  TemporaryItemsDir,       // the file manager's temporary files and folders (root only, emptied at start)
  LaunchAgentsDir,         // job files of the administrator: per-user agents
  LaunchDaemonsDir,        // job files of the administrator: system jobs (the agent's)
  SystemLaunchAgentsDir,   // job files of the packages: per-user agents
  SystemLaunchDaemonsDir,  // job files of the packages: system jobs
  LoginDefs,               // the range of ordinary users' IDs (UID_MIN, UID_MAX)
  IconThemesDir,           // the desktop's icon themes
  AppArmorEnabled,         // "Y" while the AppArmor module is active
  SelinuxEnforce,          // "1" while an SELinux policy is enforced
  BlessHook,               // the administrator's program that marks a folder bootable
  SysClassBlock,           // block devices by kernel name (sysfs)
  ImageTool,               // attaches disk image files (halvo-imagetool)
  DiskTool,                // tells what a disk or volume is (halvo-disktool)
  SysDevBlock,             // block devices by major:minor (sysfs)
  MountCifsHelper,         // the system's helper that mounts SMB shares
  MountNfsHelper,          // the system's helper that mounts NFS exports
  ExfatFuseDriver,         // mounts exFAT where the kernel has no driver for it
  NtfsFuseDriver,          // mounts NTFS where the kernel has no driver for it
};

class SystemPaths {
 public:
  // The system root prefix: HALVOAGENT_SYSROOT (read with secure_getenv), or "".
  static std::string sysroot();
  // The path of a table entry, prefixed with the system root.
  static std::string get(SystemPath which);
  // Any absolute path prefixed with the system root.
  static std::string underRoot(std::string_view absolutePath);
  // Tests that change HALVOAGENT_SYSROOT within one process call this to drop the cache.
  static void reload();
};

}  // namespace ha
