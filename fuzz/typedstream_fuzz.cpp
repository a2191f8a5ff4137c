// Sequential archives from outside: the generic walk and the mapping to values must never
// crash, leak or allocate beyond their budget, and whatever decodes must archive again and
// decode to the same value.
#include <cstddef>
#include <cstdint>

#include "base/archive/sequential_archive.h"
#include "base/archive/typedstream_reader.h"
#include "base/atom_archive.h"
#include "decode_budget_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool atomsRegistered = ha::registerAtomArchiveClass();  // archives may carry atoms
  (void)atomsRegistered;
  std::span<const uint8_t> in(data, size);
  (void)ha::readTypedStream(in);
  ha::fuzz::DecodeRule rule;
  auto v = ha::unarchiveSequential(in, nullptr, rule.archive());
  if (!v) return 0;
  auto again = ha::archiveSequential(*v);
  if (!again) __builtin_trap();
  auto back = ha::unarchiveSequential(*again);
  if (!back || !(*back == *v)) __builtin_trap();
  return 0;
}
