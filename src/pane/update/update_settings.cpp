/*
 * Fills an UpdateSettings from the bundle's information list. A missing or wrongly typed entry
 * does not stop the reading: a text becomes empty, and host entries that are not strings are left
 * out.
 */
#include "pane/update/update_settings.h"

#include "platform/bundle.h"

namespace ha {
namespace {

std::string infoString(Bundle& bundle, const char* key) {
  auto v = bundle.infoValue(key);
  return v && v->isString() ? v->stringValue() : std::string();
}

}  // namespace

UpdateSettings UpdateSettings::fromBundle(Bundle& bundle) {
  UpdateSettings s;
  s.scriptAddress = infoString(bundle, "HAUpdateScriptAddress");
  if (auto hosts = bundle.infoValue("HAUpdateDownloadHosts"); hosts && hosts->isArray())
    for (const Value& h : hosts->arrayValue())
      if (h.isString()) s.allowedDownloadHosts.push_back(h.stringValue());
  s.digestFraming = infoString(bundle, "HAUpdateDigestFraming");
  s.digestKeySeparator = infoString(bundle, "HAUpdateDigestKeySeparator");
  s.digestLineSeparator = infoString(bundle, "HAUpdateDigestLineSeparator");
  s.digestReplacedCharacter = infoString(bundle, "HAUpdateDigestReplacedCharacter");
  s.digestReplacement = infoString(bundle, "HAUpdateDigestReplacement");
  // An empty text counts as no key, so the optional holds a value only when there is text to
  // verify with.
  if (std::string key = infoString(bundle, "HAUpdatePublicKey"); !key.empty()) s.downloadPublicKey = key;
  return s;
}

}  // namespace ha
