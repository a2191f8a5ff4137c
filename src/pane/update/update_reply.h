#pragma once
// The update script's reply: lines separated by "<br>", each "KEY=value" (the key ends at
// the first "="; lines without one are ignored). Pure functions, values in and out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pane/update/update_settings.h"

namespace ha {

struct UpdateReply {
  using Line = std::pair<std::string, std::string>;

  bool answered = false;  // an "UPDATE" line was seen
  bool updateOffered = false;  // its value was "YES"
  std::optional<std::string> error;  // "ERROR": parsing stopped there
  std::optional<std::string> version, notice, download, headline, tagline, icon, installerName;
  std::optional<std::string> downloadSHA256, downloadSignature;
  std::optional<std::string> auth;
  uint32_t downloadSize = 0;
  std::optional<uint32_t> viewWidth, viewHeight;
  bool passwordRequired = false;
  bool copyOnInstall = false;
  // Every line the digest covers (all but "ERROR" and "AUTH", unknown keys included), in
  // reply order.
  std::vector<Line> digestLines;
};

UpdateReply parseUpdateReply(std::string_view text);

// The canonical text the "AUTH" digest covers (see UpdateSettings), before the character
// replacement of updateReplyDigest.
std::string updateDigestText(const UpdateSettings& settings, int32_t requestNumber,
                             const std::vector<UpdateReply::Line>& lines);
// The replacement applied, then SHA-1 as 40 upper-case hex digits.
std::string updateReplyDigest(const UpdateSettings& settings, std::string_view text);

}  // namespace ha
