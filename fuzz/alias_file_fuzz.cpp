// Resource forks of alias files made elsewhere: the resource map is looked up for 'alis' 0,
// and the bytes are read as a classic alias record themselves too. Nothing may be read
// outside the fork or the record.
#include <cstdint>

#include "filemanager/macfs/classic_alias.h"
#include "filemanager/macfs/resource_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ha::Bytes fork(data, data + size);
  auto found = ha::macfs::findResource(fork, ha::FourCC("alis"), 0);
  if (const auto* record = std::get_if<ha::Bytes>(&found)) {
    if (record->size() > fork.size()) __builtin_trap();
    if (auto alias = ha::macfs::parseClassicAlias(*record)) (void)alias->absolutePath();
  }
  if (auto alias = ha::macfs::parseClassicAlias(fork)) (void)alias->absolutePath();
  return 0;
}
