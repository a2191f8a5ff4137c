#pragma once
// From a downloaded update to the installer to open: unpack the archive, find the
// installer in it (at its top or in the folders below) and, when the reply asks for it,
// copy the installer out into a new private folder and remove the unpacked tree. A failure
// leaves no unpacked tree behind.
#include <optional>
#include <string>

namespace ha {

struct PreparedInstaller {
  enum class Failure { None, CannotUnpack, NoInstaller, CopyFailed };
  Failure failure = Failure::None;
  std::string installer;       // the installer to open (on NoInstaller: where it was looked for first)
  std::string unpackedFolder;  // the unpacked tree while the installer lives in it ("" once removed)
  std::string detail;          // for the log
};

// `workFolder` receives the unpacked tree and the private copy; `installerName` must be one
// plain name component (the checker makes sure of it).
PreparedInstaller prepareInstaller(const std::string& archivePath, const std::optional<std::string>& password,
                                   const std::string& installerName, bool copyOnInstall,
                                   const std::string& workFolder);

}  // namespace ha
