#include "pane/update/update_install.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "pane/update/download_naming.h"
#include "pane/update/update_archive.h"

namespace ha {
namespace {

namespace fs = std::filesystem;

// How many folders deep below the unpacked tree's top the installer is looked for.
constexpr int kMaxInstallerDepth = 3;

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

// The installer named `name` in the unpacked tree: at its top, or in the folders below it
// (an archive often holds one folder named after the release). The shallowest one wins,
// names in byte order at one depth; links to folders are not entered.
std::optional<std::string> findInstaller(const std::string& folder, const std::string& name) {
  std::vector<fs::path> level{folder};
  for (int depth = 0; depth <= kMaxInstallerDepth && !level.empty(); ++depth) {
    std::vector<fs::path> next;
    for (const fs::path& dir : level) {
      std::error_code ec;
      if (fs::symlink_status(dir / name, ec).type() != fs::file_type::not_found && !ec) return (dir / name).string();
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->symlink_status(ec).type() == fs::file_type::directory) next.push_back(it->path());
    }
    std::sort(next.begin(), next.end());
    level = std::move(next);
  }
  return std::nullopt;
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
  auto found = isSafeNameComponent(installerName) ? findInstaller(p.unpackedFolder, installerName) : std::nullopt;
  p.installer = found.value_or(p.unpackedFolder + "/" + installerName);
  auto fail = [&p](PreparedInstaller::Failure why) {
    removeUnpackedUpdate(p.unpackedFolder);  // nothing in it is used
    p.unpackedFolder.clear();
    p.failure = why;
    return p;
  };
  if (!found) return fail(PreparedInstaller::Failure::NoInstaller);
  if (!copyOnInstall) return p;
  auto copy = copyIntoPrivateFolder(p.installer, installerName, workFolder, p.detail);
  if (!copy) return fail(PreparedInstaller::Failure::CopyFailed);
  p.installer = *copy;
  removeUnpackedUpdate(p.unpackedFolder);
  p.unpackedFolder.clear();
  return p;
}

}  // namespace ha
