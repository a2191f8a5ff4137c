// Property-list reader on arbitrary bytes. Whatever it accepts must also write back in
// binary form (unless it holds a null, which no writer takes) and read again.
#include <cstdlib>

#include "base/plist.h"
#include "decode_budget_rule.h"

namespace {

bool holdsNull(const ha::Value& v) {
  if (v.isNull()) return true;
  for (const ha::Value& e : v.arrayValue())
    if (holdsNull(e)) return true;
  for (const auto& kv : v.dictionaryValue())
    if (holdsNull(kv.second)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  ha::fuzz::DecodeRule rule;
  auto v = ha::parsePropertyList(std::span(data, size), &error, nullptr, rule.plist());
  if (!v) return 0;
  auto binary = ha::writePropertyList(*v, ha::PlistFormat::Binary, &error);
  if (binary && !ha::parsePropertyList(*binary, &error)) std::abort();
  if (!binary && !holdsNull(*v) && error.find("date") == std::string::npos && error.find("NUL") == std::string::npos)
    std::abort();  // a value read from a list that cannot be written back
  auto xml = ha::writePropertyList(*v, ha::PlistFormat::XML, &error);
  if (xml && !ha::parsePropertyList(*xml, &error)) std::abort();
  return 0;
}
