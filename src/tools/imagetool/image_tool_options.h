#pragma once
// The command line of halvo-imagetool: "attach [-stdinpass] -plist IMAGE [OPTION...]".
// Only the options below are known; anything else is refused.
#include <optional>
#include <string>
#include <vector>

namespace ha::imagetool {

struct AttachOptions {
  bool passwordOnInput = false;  // -stdinpass: the password is the tool's standard input
  std::string image;
  bool readOnly = false;                  // -readonly
  std::optional<std::string> mountPoint;  // -mountpoint FOLDER: an existing empty folder
  std::optional<std::string> mountRoot;   // -mountroot FOLDER: where the mount folders go
};

// The options, or nothing with the reason in *why.
std::optional<AttachOptions> parseAttachOptions(const std::vector<std::string>& args, std::string* why);

}  // namespace ha::imagetool
