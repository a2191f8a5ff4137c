/*
 * Turns the update script's reply into an UpdateReply and computes the digest its "AUTH" value is
 * compared with. Parsing fills the named fields and, beside them, a list of the lines as received.
 * updateDigestText joins that list with the settings' framing and separators, and
 * updateReplyDigest hashes the result. The list must keep the reply's order, since another order
 * gives another digest.
 */
#include "pane/update/update_reply.h"

#include "base/general_cipher.h"
#include "base/value.h"

namespace ha {
namespace {

uint32_t integerValue(const std::string& text) { return uint32_t(Value::string(text).intValue()); }

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop below would never end.
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a replacement that holds `from` is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

UpdateReply parseUpdateReply(std::string_view text) {
  UpdateReply r;
  constexpr std::string_view kBreak = "<br>";
  // For "A=1<br>B=2" the first line ends at 3 and the next starts at 7; the last one finds no
  // break and sets start to 11, past the size of 10.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(kBreak, start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + kBreak.size();
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(line.substr(0, eq));
    std::string value(line.substr(eq + 1));
    if (key == "ERROR") {
      r.error = value;
      break;
    }
    // Kept out of digestLines, as the digest cannot cover itself.
    if (key == "AUTH") {
      r.auth = value;
      continue;
    }
    // Stored before the key is looked at, so unknown keys are covered too. A repeated key appears
    // here each time, while its field keeps the last value.
    r.digestLines.emplace_back(key, value);
    if (key == "UPDATE") {
      r.answered = true;
      r.updateOffered = value == "YES";
    } else if (key == "VERSION") {
      r.version = value;
    } else if (key == "NOTICE") {
      r.notice = value;
    } else if (key == "DOWNLOAD") {
      r.download = value;
    } else if (key == "DOWNLOAD_SIZE") {
      r.downloadSize = integerValue(value);
    } else if (key == "DOWNLOAD_SHA256") {
      r.downloadSHA256 = value;
    } else if (key == "DOWNLOAD_SIG") {
      r.downloadSignature = value;
    } else if (key == "REQPASSWORD") {
      r.passwordRequired = value == "YES";
    } else if (key == "INSTALLERNAME") {
      r.installerName = value;
    } else if (key == "HEADLINE") {
      r.headline = value;
    } else if (key == "TAGLINE") {
      r.tagline = value;
    } else if (key == "ICON") {
      r.icon = value;
    } else if (key == "VSIZE") {
      r.viewHeight = integerValue(value);
    } else if (key == "HSIZE") {
      r.viewWidth = integerValue(value);
    } else if (key == "COPYONINSTALL") {
      r.copyOnInstall = value == "YES";
    }
  }
  return r;
}

// With framing "x%d", request 7, separators ":" and ";" and the lines A=1 and B=2, the text is
// "x7A:1;B:2".
std::string updateDigestText(const UpdateSettings& settings, int32_t requestNumber,
                             const std::vector<UpdateReply::Line>& lines) {
  std::string text = replaceAll(settings.digestFraming, "%d", std::to_string(requestNumber));
  for (const auto& [key, value] : lines) text += key + settings.digestKeySeparator + value + settings.digestLineSeparator;
  // Without lines nothing is trimmed, so a framing that itself ends with the separator stays
  // whole.
  if (!lines.empty() && text.ends_with(settings.digestLineSeparator))
    text.resize(text.size() - settings.digestLineSeparator.size());
  return text;
}

std::string updateReplyDigest(const UpdateSettings& settings, std::string_view text) {
  // Applies to the whole text, framing and separators included.
  std::string replaced = replaceAll(std::string(text), settings.digestReplacedCharacter, settings.digestReplacement);
  return VLBGeneralCipher::hashString(replaced, VLBGeneralCipher::kSchemeSHA1, 20, /*rawOutput=*/false).value_or("");
}

}  // namespace ha
