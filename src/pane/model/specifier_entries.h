#pragma once
// Small helpers the volume specifier's parts share: a text entry of a dictionary the disk
// tool or the disk information gave ("" when missing or not text), whether an optional
// text has content, and the kind of volume the other platform's own formats are.
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"
#include "pane/model/volume_specifier.h"

namespace ha::pane {

inline std::string textEntry(const Value& dictionary, std::string_view key) {
  const Value* v = dictionary.find(key);
  return v && v->isString() ? v->stringValue() : std::string();
}

inline bool hasText(const std::optional<std::string>& s) { return s && !s->empty(); }

// HFS (signature "H+" or "HX") through a manager that handles its attributes, not on a
// server; or APFS.
inline bool hfsVolume(const VolumeSpecifierFields& f, const VolumeFileManager& fm) {
  return fm.supportsHFSAttributes() && !f.fsOnServer && (f.signature == kSignatureHFSPlus || f.signature == 0x5853);
}
inline bool nativeMacVolume(const VolumeSpecifierFields& f, const VolumeFileManager& fm) {
  return hfsVolume(f, fm) || f.isAPFSVolume;
}

}  // namespace ha::pane
