#include "pane/update/update_install.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "pane/update/download_naming.h"
#include "pane/update/update_archive.h"

namespace ha {
namespace {

namespace fs = std::filesystem;

// A new 0700 folder holding a copy of the installer (links copied as links).
std::optional<std::string> copyIntoPrivateFolder(const std::string& installer, const std::string& name,
                                                 const std::string& workFolder, std::string& detail) {
  std::string pattern = workFolder + "/halvoagent-installer-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    detail = "cannot make the installer's folder";
    return std::nullopt;
  }
  const std::string copy = pattern + "/" + name;
  std::error_code ec;
  fs::copy(installer, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    detail = "cannot copy the installer: " + ec.message();
    fs::remove_all(pattern, ec);
    return std::nullopt;
  }
  return copy;
}

}  // namespace

PreparedInstaller prepareInstaller(const std::string& archivePath, const std::optional<std::string>& password,
                                   const std::string& installerName, bool copyOnInstall,
                                   const std::string& workFolder) {
  PreparedInstaller p;
  UpdateArchiveResult unpacked = unpackUpdateArchive(archivePath, workFolder, password);
  if (!unpacked.folder) {
    p.failure = PreparedInstaller::Failure::CannotUnpack;
    p.detail = unpacked.error;
    return p;
  }
  p.unpackedFolder = *unpacked.folder;
  p.installer = p.unpackedFolder + "/" + installerName;
  struct stat st;
  if (!isSafeNameComponent(installerName) || lstat(p.installer.c_str(), &st) != 0) {
    p.failure = PreparedInstaller::Failure::NoInstaller;
    return p;
  }
  if (!copyOnInstall) return p;
  auto copy = copyIntoPrivateFolder(p.installer, installerName, workFolder, p.detail);
  if (!copy) {
    p.failure = PreparedInstaller::Failure::CopyFailed;
    return p;
  }
  p.installer = *copy;
  removeUnpackedUpdate(p.unpackedFolder);
  p.unpackedFolder.clear();
  return p;
}

}  // namespace ha
