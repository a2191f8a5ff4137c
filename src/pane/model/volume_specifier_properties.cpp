// What a volume specifier derives from its recorded facts and its file manager:
// bootability, case sensitivity, reachability, ownership assertion flags and equality.
#include <strings.h>

#include <algorithm>

#include "base/console_log.h"
#include "filemanager/macfs/boot_markers.h"
#include "net/server_reachability.h"
#include "pane/model/host_delegate.h"
#include "pane/model/simple_ping.h"
#include "pane/model/specifier_entries.h"
#include "pane/model/volume_specifier.h"

namespace ha::pane {
namespace {

constexpr size_t kOsReleaseLimit = 64 * 1024;
// Bit 0x8 switches the assertion on and the low two bits hold the choice: 0x9 asserts ignoring
// owners, 0xA asserts respecting them.
constexpr uint16_t kAssertOwnership = 0x8, kOwnershipChoice = 0x3, kIgnoreOwnership = 1, kRespectOwnership = 2;

// The markers of a bootable system beneath `root`, read through the manager; no link is
// followed on the way, so a link on the volume cannot point at this machine's own system.
class BootMarkers {
 public:
  // Keeps a reference to the manager, which has to outlive this object. The root gets exactly one
  // added slash if it lacks one, so relative paths can be appended directly.
  BootMarkers(VolumeFileManager& fm, std::string root) : fm_(fm), root_(std::move(root)) {
    if (root_.empty() || root_.back() != '/') root_ += '/';
  }

  macfs::Bootability read() {
    std::optional<std::string> osRelease;
    // The order matters: the first acceptable file wins. On many Linux systems etc/os-release is a
    // link to the copy in usr/lib; the link is refused by regular(), and the second entry then
    // finds the real file. A file above the size limit is passed over in the same way.
    for (const char* at : {"etc/os-release", "usr/lib/os-release"}) {
      if (!regular(at)) continue;
      auto bytes = fm_.contentsAtPath(root_ + at);
      if (bytes && bytes->size() <= kOsReleaseLimit) {
        osRelease = std::string(bytes->begin(), bytes->end());
        break;
      }
    }
    // Without an os-release the kernel search is skipped, which saves directory listings through a
    // possibly remote manager.
    return macfs::bootabilityFromMarkers(osRelease, osRelease && kernel());
  }

 private:
  // Each folder on the way, then the item itself, must be no link.
  bool plainItem(const std::string& relative, bool folder) {
    // For "usr/lib/os-release" this checks "usr", then "usr/lib"; the full path is checked after
    // the loop. Testing only the last item would let a linked folder lead off the volume.
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
      const auto e = fm_.fileExistsAtPath(root_ + relative.substr(0, slash));
      if (!e.exists || !e.isDirectory || e.isSymbolicLink) return false;
    }
    const auto e = fm_.fileExistsAtPath(root_ + relative);
    return e.exists && !e.isSymbolicLink && e.isDirectory == folder;
  }
  bool regular(const std::string& relative) { return plainItem(relative, false); }
  std::vector<std::string> list(const std::string& relative) {
    if (!plainItem(relative, true)) return {};
    return fm_.directoryContentsAtPath(root_ + relative).value_or(std::vector<std::string>{});
  }
  // Looks in boot/ first, then for a kernel kept beside its modules, as boot/ may be empty here
  // when it is a partition of its own. Each hit goes through regular(), so a linked kernel does
  // not count.
  bool kernel() {
    for (const auto& name : list("boot"))
      if (name.starts_with("vmlinuz") && regular("boot/" + name)) return true;
    for (const auto& name : list("usr/lib/modules"))
      if (regular("usr/lib/modules/" + name + "/vmlinuz")) return true;
    return false;
  }

  VolumeFileManager& fm_;
  std::string root_;
};

// The host of a URL ("smb://user@host:445/share" → "host", "[fe80::1]" → "fe80::1").
std::optional<std::string> hostOfURL(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  const size_t scheme = url->find("://");
  if (scheme == std::string::npos) return std::nullopt;
  std::string rest = url->substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // An IPv6 literal has colons of its own and must be handled before the port is cut. In
  // "[fe80::1]:445" the bracket closes at index 8, so 7 characters from index 1 are taken.
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    return close == std::string::npos ? std::nullopt : std::optional<std::string>(rest.substr(1, close - 1));
  }
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Needs both a zero return and a counted reply. It is handed to isServerHostAvailable as the probe
// to use.
bool pingAnswers(const std::string& address, int waitSeconds) {
  int replies = 0;
  return SimplePing(address.c_str(), 1, waitSeconds, true, &replies) == 0 && replies > 0;
}

// How an audit line names a manager: its class and host.
std::string managerName(const std::shared_ptr<VolumeFileManager>& fm) {
  return fm ? fm->archiveClassName() + " " + fm->hostName() : "(null)";
}

// Ignores letter case. Two absent values are equal, while an absent one differs from an empty
// string.
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return ::strcasecmp(a->c_str(), b->c_str()) == 0;
}

}  // namespace

uint32_t VolumeSpecifier::fsKind() const {
  const Fields f = fields();
  // The file system id fills the high 16 bits and the signature the low ones: id 1 with signature
  // 0x482B gives 0x0001482B. The cast comes before the shift so that the shift is unsigned.
  return uint32_t(f.fileSystemID) << 16 | f.signature;
}

bool VolumeSpecifier::isAFPFileServer() const {
  const Fields f = fields();
  return f.fsOnServer && f.signature == kSignatureHFSPlus;
}

bool VolumeSpecifier::isHFSVolume() const {
  auto fm = fileManager();
  return fm && hfsVolume(fields(), *fm);
}

bool VolumeSpecifier::isNativeMacVolume() const {
  auto fm = fileManager();
  // With no manager to ask, only the recorded APFS flag can answer.
  return fm ? nativeMacVolume(fields(), *fm) : fields().isAPFSVolume;
}

bool VolumeSpecifier::isMacOSXSMB() const {
  const Fields f = fields();
  if (!f.fsOnServer || !f.volumeFormat) return false;
  const std::string& format = *f.volumeFormat;
  // The first name has a no-break space between OS and X, so the search for "OS X" with a plain
  // space would miss it; it has to be listed by itself.
  return format == "SMB (OS\u00a0X)" || format == "SMB (Mac OS X)" || format == "SMB (macOS)" ||
         (format.find("SMB") != std::string::npos && format.find("OS X") != std::string::npos);
}

// The answer is worked out once and then served from the fields, a negative one included. Servers,
// volumes without a root path and managers of neither accepted kind are recorded with the default
// result, without any reading.
bool VolumeSpecifier::isBootable() {
  Fields f = fields();
  if (f.bootabilityDetermined) return f.bootable;
  macfs::Bootability found;
  auto fm = fileManager();
  if (fm && !f.fsOnServer && (fm->isLocalFileSystem() || fm->isHalvoAgentCompatible()) && f.volumeRootPath)
    found = BootMarkers(*fm, *f.volumeRootPath).read();
  updateFields([&](Fields& g) {
    g.bootable = found.bootable;
    g.bootableOSVersion = found.osVersion;
    g.bootabilityDetermined = true;
  });
  return found.bootable;
}

uint32_t VolumeSpecifier::bootableOSVersion() {
  // Called only to fill the recorded version; its own answer is not needed.
  isBootable();
  return fields().bootableOSVersion;
}

bool VolumeSpecifier::isCaseSensitive() {
  Fields f = fields();
  if (!f.needsCaseSensitiveTest) return f.caseSensitive;
  auto fm = fileManager();
  const std::string root = f.volumeRootPath.value_or(f.instancePath);
  const VolumeParmsAnswer parms = fm ? fm->getParmsForVolumeAtPath(root) : VolumeParmsAnswer{};
  if (parms.code != 0) return f.caseSensitive;  // the test stays owed
  bool sensitive = f.caseSensitive;
  // A set attribute bit is only a starting value: the test below still runs and overrules it, so
  // bit set but tested 0 gives false. A clear bit is believed without a test only for a local
  // volume not already known as sensitive, and when the host does not force the test.
  if (parms.parms.vMExtendedAttributes & kVolParmCaseSensitive) {
    sensitive = true;
  } else if (!(sensitive || f.fsOnServer || hostPrivateFlag("VolumeSpecForceCaseTest"))) {
    updateFields([](Fields& g) { g.needsCaseSensitiveTest = false; });
    return false;
  }
  const bool fileURL = f.serverURL && f.serverURL->size() >= 5 && ::strncasecmp(f.serverURL->c_str(), "file:", 5) == 0;
  if (!fileURL) {
    // -1 means undecided and keeps the value reached so far. The test is still marked as done
    // below, so it is not repeated on the next call.
    if (const int32_t tested = testCaseSensitivityAtPath(root); tested != -1) sensitive = tested == 1;
  }
  updateFields([&](Fields& g) {
    g.caseSensitive = sensitive;
    g.needsCaseSensitiveTest = false;
  });
  return sensitive;
}

int32_t VolumeSpecifier::testCaseSensitivityAtPath(const std::string& path) {
  auto fm = fileManager();
  if (!fm) return -1;
  // An answer the manager already has takes precedence over testing the path. Results are 1 for
  // sensitive, 0 for not, -1 for unknown.
  if (auto own = fm->caseSensitive()) return *own ? 1 : 0;
  return fm->testCaseSensitivityAtPath(path);
}

// A server counts as available when its host can be reached, whether or not the volume is mounted;
// any other volume has to be mounted.
bool VolumeSpecifier::isAvailable() {
  const double timeout = reachabilityTimeout(hostPrivateNumber("NetServiceResolveTimeout"));
  const Fields f = fields();
  if (!f.fsOnServer) return isMounted();
  return isServerHostAvailable(hostOfURL(f.serverURL), timeout, pingAnswers);
}

// Gate for the ownership methods below: each getter and setter passes through it, directly or
// through assertOwnershipOnVolume. When a condition lapses the flags stay stored but read as off.
bool VolumeSpecifier::canAssertOwnershipOnVolume() const {
  auto fm = fileManager();
  const Fields f = fields();
  return fm && fm->isRunningWithRootPrivileges() && !f.fsOnServer && f.deviceInfoValid && f.volumeRootPath != "/" &&
         fm->supportsVolumeOwnership();
}

bool VolumeSpecifier::assertOwnershipOnVolume() const {
  return canAssertOwnershipOnVolume() && (fields().assertOwnershipFlags & kAssertOwnership);
}

void VolumeSpecifier::setAssertOwnershipOnVolume(bool on) {
  if (!canAssertOwnershipOnVolume()) return;
  updateFields([on](Fields& f) {
    // Only the switch bit changes, so the choice survives: 0x9 switched off is 0x1, and switched
    // on again is 0x9.
    f.assertOwnershipFlags = on ? f.assertOwnershipFlags | kAssertOwnership : f.assertOwnershipFlags & ~kAssertOwnership;
  });
}

bool VolumeSpecifier::assertIgnoreOwnershipOnVolume() const {
  return assertOwnershipOnVolume() && (fields().assertOwnershipFlags & kIgnoreOwnership);
}

bool VolumeSpecifier::assertRespectOwnershipOnVolume() const {
  return assertOwnershipOnVolume() && (fields().assertOwnershipFlags & kRespectOwnership);
}

void VolumeSpecifier::setAssertIgnoreOwnershipOnVolume(bool on) {
  // The switch has to be on first; otherwise the choice is silently not stored.
  if (!assertOwnershipOnVolume()) return;
  updateFields([on](Fields& f) {
    // Both choice bits are cleared before one is set, so ignore and respect exclude each other.
    // From 0xA, on gives 0x8 | 1 = 0x9; off gives 0xA again. Off therefore means respect, not "no
    // choice".
    f.assertOwnershipFlags = uint16_t((f.assertOwnershipFlags & ~kOwnershipChoice) | (on ? kIgnoreOwnership : kRespectOwnership));
  });
}

void VolumeSpecifier::setAssertRespectOwnershipOnVolume(bool on) { setAssertIgnoreOwnershipOnVolume(!on); }

// Strictness is taken from this specifier alone, so swapping the two sides can change the answer.
// The strict tests add block size, creation date, device UUID and, if the host asks for it, the
// server URL.
bool VolumeSpecifier::isMostlyEqual(const VolumeSpecifierPtr& other) {
  if (!other) return false;
  auto fmA = fileManager(), fmB = other->fileManager();
  const Fields a = fields(), b = other->fields();
  const bool audit = hostPrivateFlag("VolumeSpecAudit") || a.debugMode;
  // A missing manager counts as not local, which sends the comparison through the host names; two
  // missing managers then match there.
  const bool localA = fmA && fmA->isLocalFileSystem(), localB = fmB && fmB->isLocalFileSystem();
  const auto name = [](const std::optional<std::string>& s) { return s.value_or("(null)"); };
  if (audit) {
    logf("isMostlyEqual:fileManager: %s to %s", managerName(fmA).c_str(), managerName(fmB).c_str());
    logf("isMostlyEqual:Comparing %s to %s", name(a.volumeName).c_str(), name(b.volumeName).c_str());
    logf("isMostlyEqual:isLocalFileSystem: %d to %d", int(localA), int(localB));
    logf("isMostlyEqual:blockSize: %d to %d", int(a.blockSize), int(b.blockSize));
    logf("isMostlyEqual:fileSystemID: %d to %d", int(a.fileSystemID), int(b.fileSystemID));
    logf("isMostlyEqual:signature: %d to %d", int(a.signature), int(b.signature));
    // With auditing on, case sensitivity is worked out here even for volumes that a cheaper test
    // would have told apart, and that may probe both volumes.
    logf("isMostlyEqual:isCaseSensitive: %d to %d", int(isCaseSensitive()), int(other->isCaseSensitive()));
    logf("isMostlyEqual:isReadOnly: %d to %d", int(a.readOnly), int(b.readOnly));
    logf("isMostlyEqual:isFileServer: %d to %d", int(a.fsOnServer), int(b.fsOnServer));
    logf("isMostlyEqual:isRemovableMedia: %d to %d", int(a.fsOnRemovableMedia), int(b.fsOnRemovableMedia));
  }
  const bool equal = [&] {
    if (localA != localB) return false;
    if (!localA) {
      const auto hostA = fmA ? std::optional<std::string>(fmA->hostName()) : std::nullopt;
      const auto hostB = fmB ? std::optional<std::string>(fmB->hostName()) : std::nullopt;
      if (audit) logf("isMostlyEqual:Hostname: %s to %s", name(hostA).c_str(), name(hostB).c_str());
      if (hostA != hostB) return false;
    }
    if (!sameText(a.volumeName, b.volumeName)) return false;
    if (a.strictVolumeIdentification && a.blockSize != b.blockSize) return false;
    if (a.fileSystemID != b.fileSystemID || a.signature != b.signature) return false;
    // Placed after the comparisons of recorded values because it may have to probe a volume that
    // those would already have ruled out.
    if (isCaseSensitive() != other->isCaseSensitive()) return false;
    if (a.strictVolumeIdentification) {
      // Seconds only: the fraction of a creation date is not kept alike everywhere.
      const bool same = a.creationDate.highSeconds == b.creationDate.highSeconds &&
                        a.creationDate.lowSeconds == b.creationDate.lowSeconds;
      if (audit && !same) {
        logf("isMostlyEqual:Creation dates did NOT match!!!");
        logf("%u.%u vs %u.%u", unsigned(a.creationDate.highSeconds), unsigned(a.creationDate.lowSeconds),
             unsigned(b.creationDate.highSeconds), unsigned(b.creationDate.lowSeconds));
      }
      if (!same) return false;
    }
    if (audit) logf("isMostlyEqual:Creation dates match (or are ignored).");
    if (a.fsOnServer != b.fsOnServer || a.fsOnRemovableMedia != b.fsOnRemovableMedia) return false;
    // UUIDs are compared only if both sides hold valid device facts; otherwise the earlier tests
    // decide. Two valid sides that both lack a UUID still match.
    if (a.strictVolumeIdentification && a.deviceInfoValid && b.deviceInfoValid) {
      if (audit) {
        logf("isMostlyEqual:Testing device info:");
        logf("isMostlyEqual:deviceGUID: %s to %s", name(a.deviceGUID).c_str(), name(b.deviceGUID).c_str());
      }
      if (!sameText(a.deviceGUID, b.deviceGUID)) return false;
    }
    // Last test, so its result is final. Unlike the names, the URLs have to match in letter case
    // too.
    if (a.strictVolumeIdentification && hostPrivateFlag("VolumeSpecTestURL") && a.fsOnServer && a.serverURL && b.serverURL)
      return *a.serverURL == *b.serverURL;
    return true;
  }();
  if (audit) logf("isMostlyEqual:Result: %d", int(equal));
  return equal;
}

// Adds one condition to isMostlyEqual: both managers are external or neither is. isMounted uses
// this to recognise its volume among the mounted ones, so a looser or stricter test here changes
// what counts as mounted.
bool VolumeSpecifier::isEqual(const VolumeSpecifierPtr& other) {
  if (!other) return false;
  auto fmA = fileManager(), fmB = other->fileManager();
  const bool externalA = fmA && fmA->isExternalManager(), externalB = fmB && fmB->isExternalManager();
  const bool audit = hostPrivateFlag("VolumeSpecAudit") || fields().debugMode;
  if (audit) {
    logf("isEqual:isExternalManager: %d to %d", int(externalA), int(externalB));
    for (const auto* side : {this, other.get()})
      logf("isEqual:fm[%s]: %s", managerName(side->fileManager()).c_str(), side->isConnected() ? "Connected" : "Not-connected");
  }
  const bool equal = externalA == externalB && isMostlyEqual(other);
  if (audit) logf("isEqual:Result: %d", int(equal));
  return equal;
}

}  // namespace ha::pane
