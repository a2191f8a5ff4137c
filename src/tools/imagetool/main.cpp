// halvo-imagetool: attaches a disk image file and mounts what it holds, for the agent's
// mountDMGAtPath. "attach [-stdinpass] -plist IMAGE [options]"; the answer on standard output
// is a property list {"system-entities": [{"dev-entry", "content-hint", "mount-point",
// "volume-kind"}]} in the image's order. Each mountable entity gets a loop device of its own
// (offset and size limit, cleared automatically once nothing uses it) and a folder under the
// volumes root (named by its label, else "Disk Image", made unique), mounted nosuid,nodev.
// A LUKS container is opened with the password read from standard input. Any failure undoes
// what was done and exits non-zero: 1 usage, 2 the image cannot be opened, 3 not a
// recognised image, 4 attaching or mounting failed, 5 the password was refused.
#include <fcntl.h>
#include <libcryptsetup.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/plist.h"
#include "base/unique_fd.h"
#include "base/value.h"
#include "platform/command_line.h"
#include "platform/system_paths.h"
#include "platform/volume_mount.h"
#include "tools/imagetool/image_layout.h"
#include "tools/imagetool/image_tool_options.h"

namespace {

using ha::UniqueFd;
using ha::Value;
using namespace ha::imagetool;

enum Exit { kUsage = 1, kCannotOpen = 2, kNotAnImage = 3, kAttachFailed = 4, kBadPassword = 5 };

struct Failure {
  int status;
  std::string why;
};

// What an attach did so far, undone in reverse unless it succeeded.
struct Undo {
  std::vector<std::string> mounts, folders;
  std::vector<std::string> mappings;  // device-mapper names of opened LUKS containers
  bool keep = false;
  ~Undo() {
    if (keep) return;
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), UMOUNT_NOFOLLOW);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
    for (const auto& name : mappings) crypt_deactivate(nullptr, name.c_str());
  }
};

// A loop device over part of the image, cleared by the kernel once nothing holds it.
UniqueFd attachLoop(int image, const std::string& imagePath, const ImageEntity& e, bool readOnly, std::string* device) {
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) throw Failure{kAttachFailed, std::string("/dev/loop-control: ") + std::strerror(errno)};
  for (int attempt = 0; attempt < 32; ++attempt) {
    const int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (n < 0) throw Failure{kAttachFailed, std::string("no free loop device: ") + std::strerror(errno)};
    *device = "/dev/loop" + std::to_string(n);
    UniqueFd loop(::open(device->c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!loop) throw Failure{kAttachFailed, *device + ": " + std::strerror(errno)};
    loop_config config{};
    config.fd = uint32_t(image);
    config.info.lo_offset = e.offset;
    config.info.lo_sizelimit = e.size;
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), imagePath.c_str(), LO_NAME_SIZE - 1);
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) return loop;
    if (errno != EBUSY) throw Failure{kAttachFailed, *device + ": " + std::strerror(errno)};
  }
  throw Failure{kAttachFailed, "every loop device was taken meanwhile"};
}

// Opens the LUKS container on `device`; the mapping's device, removed by the kernel once
// nothing holds it any more.
std::string openEncrypted(const std::string& device, const std::string& password, bool readOnly, Undo& undo) {
  if (UniqueFd control(::open("/dev/mapper/control", O_RDWR | O_CLOEXEC)); !control)
    throw Failure{kAttachFailed, "no device mapper in this kernel"};
  crypt_device* cd = nullptr;
  if (crypt_init(&cd, device.c_str()) != 0) throw Failure{kAttachFailed, "cannot open the encrypted container"};
  std::unique_ptr<crypt_device, void (*)(crypt_device*)> holder(cd, crypt_free);
  if (crypt_load(cd, CRYPT_LUKS, nullptr) != 0) throw Failure{kAttachFailed, "not a LUKS container"};
  const std::string name = "halvo-image-" + std::filesystem::path(device).filename().string();
  if (crypt_activate_by_passphrase(cd, name.c_str(), CRYPT_ANY_SLOT, password.data(), password.size(),
                                   readOnly ? CRYPT_ACTIVATE_READONLY : 0) < 0)
    throw Failure{kBadPassword, "the password was refused"};
  undo.mappings.push_back(name);
  return "/dev/mapper/" + name;
}

bool emptyFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)) &&
         std::filesystem::is_empty(path, ec) && !ec;
}

Value attach(const AttachOptions& options, const std::string& password, Undo& undo) {
  const int mode = options.readOnly ? O_RDONLY : O_RDWR;
  UniqueFd image(::open(options.image.c_str(), mode | O_NOFOLLOW | O_CLOEXEC));
  const bool readOnly = options.readOnly || (!image && (errno == EROFS || errno == EACCES));
  if (!image && readOnly) image.reset(::open(options.image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!image) throw Failure{kCannotOpen, options.image + ": " + std::strerror(errno)};
  struct stat st {};
  if (::fstat(image.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw Failure{kCannotOpen, "not a regular file"};
  std::string why;
  auto layout = readImageLayout(image.get(), &why);
  if (!layout) throw Failure{kNotAnImage, why};

  const std::string root = options.mountRoot.value_or(ha::SystemPaths::get(ha::SystemPath::VolumesRoot));
  bool mountPointUsed = false;
  Value::Array entities;
  for (ImageEntity& e : *layout) {
    std::string device;
    UniqueFd loop = attachLoop(image.get(), options.image, e, readOnly, &device);
    std::string volumeDevice = device;
    if (e.fsType == "crypto_LUKS") {
      volumeDevice = openEncrypted(device, password, readOnly, undo);
      UniqueFd inner(::open(volumeDevice.c_str(), O_RDONLY | O_CLOEXEC));
      e.fsType.clear();
      if (inner) probeFileSystem(inner.get(), 0, 0, e);
    }
    Value entity = Value::dictionary({{"dev-entry", Value(device)}, {"content-hint", Value(e.contentHint)}});
    if (!e.fsType.empty()) {
      entity.set("volume-kind", Value(e.fsType));
      ha::VolumeMountResult mounted;
      if (options.mountPoint && !mountPointUsed) {
        if (!emptyFolder(*options.mountPoint)) throw Failure{kAttachFailed, *options.mountPoint + ": not an empty folder"};
        mountPointUsed = true;
        mounted = ha::mountVolumeAt(volumeDevice, e.fsType, *options.mountPoint, readOnly);
      } else {
        mounted = ha::mountVolumeInNewFolder(volumeDevice, e.fsType, root, ha::volumeFolderName(e.label, "Disk Image"),
                                             readOnly);
        if (mounted.mountPoint) undo.folders.push_back(*mounted.mountPoint);
      }
      if (!mounted.mountPoint) throw Failure{kAttachFailed, mounted.why};
      const std::string at = *mounted.mountPoint;
      undo.mounts.push_back(at);
      entity.set("mount-point", Value(at));
    }
    entities.push_back(std::move(entity));
  }
  // Encrypted mappings go once their volume is unmounted.
  for (const auto& name : undo.mappings) crypt_deactivate_by_name(nullptr, name.c_str(), CRYPT_DEACTIVATE_DEFERRED);
  return Value::dictionary({{"system-entities", Value(std::move(entities))}});
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsageText =
      "usage: halvo-imagetool attach [-stdinpass] -plist IMAGE [-readonly] [-mountpoint FOLDER]\n"
      "                              [-mountroot FOLDER]\n"
      "       halvo-imagetool --help | --version\n";
  ha::answerHelpOrVersion(argc, argv, "halvo-imagetool", kUsageText);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string why;
  auto options = parseAttachOptions(args, &why);
  if (!options) {
    std::cerr << "halvo-imagetool: " << why << "\n" << kUsageText;
    return kUsage;  // 1, as its callers expect
  }
  std::string password;
  if (options->passwordOnInput) std::getline(std::cin, password, '\0');
  Undo undo;
  try {
    Value answer = attach(*options, password, undo);
    auto text = ha::writePropertyList(answer, ha::PlistFormat::XML);
    if (!text) throw Failure{kAttachFailed, "cannot write the answer"};
    std::fwrite(text->data(), 1, text->size(), stdout);
    if (std::fflush(stdout) != 0) throw Failure{kAttachFailed, "cannot write the answer"};
    undo.keep = true;
    return 0;
  } catch (const Failure& f) {
    std::cerr << "halvo-imagetool: " << f.why << "\n";
    return f.status;
  }
}
