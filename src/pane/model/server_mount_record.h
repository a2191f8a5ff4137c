#pragma once
// The server mount record a volume specifier keeps for a file-server volume (the volume's
// mount information, numbers in this machine's byte order): a 16-bit length, a media type
// ("afpm", "cifs", "ftp_", "http", "crbm") and flags. An AFP record names its zone, server
// and volume as Pascal strings (Mac Roman) and may carry alternate addresses; the SMB, FTP
// and HTTP records carry a URL text from byte 12. Every read stays inside the record's
// stated length and the bytes present.
#include <cstdint>
#include <optional>
#include <string>

#include "base/value.h"

namespace ha::pane {

enum class ServerMedia { Unknown, AFP, SMB, FTP, HTTP, Alias };

ServerMedia serverMediaOf(const std::optional<Bytes>& record);

// Where an AFP record says its volume is.
struct AfpMountTarget {
  // The URL text ("afp://10.0.1.2:548/Volume", "afp:/at/Server:*/Volume"), not escaped;
  // nothing when the first alternate address is of a type no URL can name.
  std::optional<std::string> url;
};
AfpMountTarget afpMountTarget(const Bytes& record);

// The URL text of an SMB, FTP or HTTP record: UTF-8 from byte 12 to a zero byte inside the
// record; nothing without that zero byte.
std::optional<std::string> recordURLText(const Bytes& record);

}  // namespace ha::pane
