#pragma once
// The resources of a program: its information list ("Info.plist"), localized string
// tables ("<language>.lproj/<table>.plist", property-list dictionaries of strings) and
// other resource files, all in one resources folder. Files are read on first use.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace ha {

class Bundle {
 public:
  explicit Bundle(std::string resourcesFolder);
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  // The system's resources (SystemPath::ResourcesDir), made on first use, never destroyed.
  static Bundle& main();

  const std::string& resourcesFolder() const { return folder_; }
  // The path of a resource file, or nothing when it does not exist.
  std::optional<std::string> pathForResource(std::string_view fileName) const;

  // A value of the information list; nothing when missing.
  std::optional<Value> infoValue(std::string_view key);
  // The text for `key` in a string table; the key itself when there is none, as callers
  // expect ("when the lookup returns the key itself, use the built-in text").
  std::string localizedString(std::string_view key, std::string_view table = "Localizable");

  // Only English is shipped; the other languages fall back to it.
  static constexpr const char* kLanguage = "en";

 private:
  std::string folder_;
  std::mutex mutex_;
  std::optional<Value::Dictionary> info_;
  std::map<std::string, Value::Dictionary, std::less<>> tables_;
};

// `format` with each "%@" replaced by the next argument (missing ones by "") and "%%" by
// "%". Localized formats are filled with this, never with printf: their text comes from
// a file.
std::string fillPlaceholders(std::string_view format, const std::vector<std::string>& arguments);

}  // namespace ha
