/*
 * Turns table entries into full paths by putting the system root in front of fixed absolute ones.
 * The root is read from the environment on first use and then kept in a string guarded by a mutex,
 * so later changes of the variable show only after a reload. Lookups pass through the same
 * accessor, which returns a copy, so no caller holds a reference into the string while another
 * thread reloads it.
 */
#include "platform/system_paths.h"

#include <cstdlib>
#include <mutex>

namespace ha {
namespace {

std::mutex gRootMutex;
std::string* gRoot = nullptr;  // never freed: read from threads that outlive main

// Entries start with a slash and end without one, because the root is joined to them as plain
// text. The switch has no default, which lets the compiler warn when a new enumerator lacks its
// path.
const char* rawPath(SystemPath which) {
  switch (which) {
    case SystemPath::LogDir:
      return "/var/log/halvoagent";
    case SystemPath::SupportDir:
      return "/var/lib/halvoagent";
    case SystemPath::PrefsDir:
      return "/var/lib/halvoagent/prefs";
    case SystemPath::ResourcesDir:
      return "/usr/share/halvoagent";
    case SystemPath::ProgramsDir:
      return "/usr/lib/halvoagent";
    case SystemPath::HelperToolDir:
      return "/usr/libexec/halvoagent";
    case SystemPath::RunDir:
      return "/run/halvoagent";
    case SystemPath::VolumesRoot:
      return "/media";
    case SystemPath::SysClassNet:
      return "/sys/class/net";
    case SystemPath::MachineId:
      return "/etc/machine-id";
    case SystemPath::MachineInfo:
      return "/etc/machine-info";
    case SystemPath::MachineFactsOverride:
      return "/etc/halvoagent/machine-facts.conf";
    case SystemPath::PasswdFile:
      return "/etc/passwd";
    case SystemPath::GroupFile:
      return "/etc/group";
    case SystemPath::CABundle:
      return "/etc/ssl/certs/ca-certificates.crt";
    case SystemPath::OsRelease:
      return "/etc/os-release";
    case SystemPath::CrashReportsDir:
      return "/var/log/halvoagent/DiagnosticReports";
    case SystemPath::SystemdRunDir:
      return "/run/systemd/system";
    case SystemPath::TimeZoneFile:
      return "/etc/localtime";
    case SystemPath::TemporaryItemsDir:
      return "/var/lib/halvoagent/tmp";
    case SystemPath::LaunchAgentsDir:
      return "/etc/halvoagent/LaunchAgents";
    case SystemPath::LaunchDaemonsDir:
      return "/etc/halvoagent/LaunchDaemons";
    case SystemPath::SystemLaunchAgentsDir:
      return "/usr/lib/halvoagent/LaunchAgents";
    case SystemPath::SystemLaunchDaemonsDir:
      return "/usr/lib/halvoagent/LaunchDaemons";
    case SystemPath::LoginDefs:
      return "/etc/login.defs";
    case SystemPath::IconThemesDir:
      return "/usr/share/icons";
    case SystemPath::AppArmorEnabled:
      return "/sys/module/apparmor/parameters/enabled";
    case SystemPath::SelinuxEnforce:
      return "/sys/fs/selinux/enforce";
    case SystemPath::BlessHook:
      return "/etc/halvoagent/bless-hook";
    case SystemPath::SysClassBlock:
      return "/sys/class/block";
    case SystemPath::ImageTool:
      return "/usr/lib/halvoagent/halvo-imagetool";
    case SystemPath::DiskTool:
      return "/usr/lib/halvoagent/halvo-disktool";
    case SystemPath::SysDevBlock:
      return "/sys/dev/block";
    case SystemPath::MountCifsHelper:
      return "/sbin/mount.cifs";
    case SystemPath::MountNfsHelper:
      return "/sbin/mount.nfs";
    case SystemPath::ExfatFuseDriver:
      return "/sbin/mount.exfat-fuse";
    case SystemPath::NtfsFuseDriver:
      return "/bin/ntfs-3g";
  }
  // Reached only by a value outside the enumeration.
  return "/nonexistent";
}

std::string loadRoot() {
  // Returns null in a program that runs with raised privileges, such as a setuid one, so the
  // variable counts as unset there.
  const char* env = secure_getenv("HALVOAGENT_SYSROOT");
  std::string root = env ? env : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // "/srv/test//" becomes "/srv/test". A lone "/" survives the loop and is emptied here, or
  // "/etc/passwd" would come out as "//etc/passwd".
  if (root == "/") root.clear();
  return root;
}

}  // namespace

std::string SystemPaths::sysroot() {
  std::lock_guard<std::mutex> g(gRootMutex);
  if (!gRoot) gRoot = new std::string(loadRoot());
  return *gRoot;
}

void SystemPaths::reload() {
  std::lock_guard<std::mutex> g(gRootMutex);
  // A reload may come before the first lookup, when there is no string to assign to yet.
  if (!gRoot) gRoot = new std::string;
  *gRoot = loadRoot();
}

// No separator is added: root "/srv/test" and "/etc/passwd" give "/srv/test/etc/passwd", while a
// path without a leading slash would run into the root's last name.
std::string SystemPaths::underRoot(std::string_view absolutePath) { return sysroot() + std::string(absolutePath); }

std::string SystemPaths::get(SystemPath which) { return underRoot(rawPath(which)); }

}  // namespace ha
