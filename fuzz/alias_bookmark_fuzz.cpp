// Bookmark data from alias files and clients, and the agent's own alias records handed
// back by a client: any bytes must parse or be refused, never be read past. What parses
// writes out again and reads back the same.
#include <cstdint>

#include "filemanager/macfs/agent_alias.h"
#include "filemanager/macfs/bookmark_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ha::Bytes bytes(data, data + size);
  if (auto target = ha::macfs::parseBookmark(bytes)) {
    auto again = ha::macfs::parseBookmark(ha::macfs::makeBookmarkFile(*target));
    if (!again || again->path() != target->path() || again->isFolder != target->isFolder) __builtin_trap();
  }
  if (auto alias = ha::macfs::decodeAgentAlias(bytes)) {
    auto encoded = ha::macfs::encodeAgentAlias(*alias);
    if (!encoded || *encoded != bytes) __builtin_trap();
  }
  return 0;
}
