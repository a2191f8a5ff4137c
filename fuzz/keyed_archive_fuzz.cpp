// Keyed archives from outside: parsing, the generic resolution and the mapping to values
// must never crash, leak or allocate beyond their budget; whatever decodes must archive
// again and decode to the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/archive/keyed_archive.h"
#include "base/atom_archive.h"
#include "decode_budget_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool atomsRegistered = ha::registerAtomArchiveClass();  // archives may carry atoms
  (void)atomsRegistered;
  std::span<const uint8_t> in(data, size);
  ha::fuzz::DecodeRule rule;
  auto archive = ha::parsePropertyList(in, nullptr, nullptr, rule.plist());
  if (!archive) return 0;
  (void)ha::resolveKeyedArchive(*archive, size);
  auto v = ha::valueOfKeyedArchive(*archive, size, nullptr, rule.archive());
  if (!v) return 0;
  std::string error;
  auto again = ha::archiveKeyed(*v, &error);
  // The property-list writer refuses some strings its reader accepts (an embedded NUL).
  if (!again && error.starts_with("property list:")) return 0;
  if (!again) __builtin_trap();
  auto back = ha::unarchiveKeyed(*again);
  if (!back || !(*back == *v)) __builtin_trap();
  return 0;
}
