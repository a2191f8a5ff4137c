#pragma once
// What an owner (the monitor, the settings application) sees of the update interface: the
// checker's delegate, the user's stored choices, and what the user chose, told through
// onUserChoice. The Qt dialogs implement it; tests may put a recorder in its place.
#include <functional>
#include <optional>
#include <string>

#include "pane/update/version_checker.h"

namespace ha {

enum class UpdateUserChoice {
  IgnoredUpdate,     // the offered version is to be ignored
  DeferredUpdate,    // later
  SetDownloadPath,   // a download folder was picked in the chooser
  AbortedDownload,   // the download was cancelled
  DownloadCompleted,
  InitiatedInstall,
};

class UpdateUserInterface : public VLNVersionCheckerUIDelegateProtocol {
 public:
  // Show nothing unless an update is to be offered (automatic checks).
  virtual void setOnlyDisplaysUpdates(bool only) = 0;
  virtual std::optional<std::string> ignoredProductVersion() const = 0;
  virtual void setIgnoredProductVersion(std::optional<std::string> version) = 0;
  // An empty text counts as none.
  virtual std::optional<std::string> customDownloadFolder() const = 0;
  virtual void setCustomDownloadFolder(std::optional<std::string> folder) = 0;
  // Quit the program (its owner opens the installer afterwards) instead of opening the
  // installer at once.
  virtual void setPerformUpdateOnTerminate(bool perform) = 0;

  // Called on the interface's thread after the choice took effect.
  std::function<void(UpdateUserChoice)> onUserChoice;

 protected:
  void tell(UpdateUserChoice choice) {
    if (onUserChoice) onUserChoice(choice);
  }
};

}  // namespace ha
