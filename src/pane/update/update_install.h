#pragma once
// From a downloaded update to the installer to open: unpack the archive, find the
// installer in it and, when the reply asks for it, copy the installer out into a new
// private folder and remove the unpacked tree.
#include <optional>
#include <string>

namespace ha {

struct PreparedInstaller {
  enum class Failure { None, CannotUnpack, NoInstaller, CopyFailed };
  Failure failure = Failure::None;
  std::string installer;       // the installer to open
  std::string unpackedFolder;  // the unpacked tree while it is kept ("" once removed)
  std::string detail;          // for the log
};

// `workFolder` receives the unpacked tree and the private copy; `installerName` must be one
// plain name component (the checker makes sure of it).
PreparedInstaller prepareInstaller(const std::string& archivePath, const std::optional<std::string>& password,
                                   const std::string& installerName, bool copyOnInstall,
                                   const std::string& workFolder);

}  // namespace ha
