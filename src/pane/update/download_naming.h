#pragma once
// Names of downloaded updates. Every part that comes from the server's reply is cut to a
// safe file-name component, so that a version of "../../x" cannot place the file outside
// the folder.
#include <string>
#include <string_view>

namespace ha {

// [A-Za-z0-9._+-] kept, any other byte "_"; a leading "." or "-" becomes "_"; at most
// `maxBytes` bytes; "_" for the empty text.
std::string safeNameComponent(std::string_view text, size_t maxBytes = 255);
// True for text that safeNameComponent leaves as it is (so one plain component).
bool isSafeNameComponent(std::string_view text);

// The folder for downloads when the user chose none: $XDG_RUNTIME_DIR, else a private
// (0700) folder made once per process under the system's temporary folder.
std::string updateTemporaryFolder();

struct DownloadName {
  std::string folder;
  bool chosenFolder = false;  // the user's folder: readable names, counted when taken
  std::string downloadAddress;  // may be empty
  std::string version;
};

// The file to download into: in a chosen folder "<base>_v<version>.<ext>", then
// "<base>_v<version>-1.<ext>", -2, ... while taken; elsewhere a unique "dl_" prefix is put
// in front. "tar.gz", "tar.xz" and "tar.bz2" count as one extension.
std::string downloadFilePath(const DownloadName& name);

}  // namespace ha
