// Item references from the client: 80 bytes that may be anything. Decoding refuses what the
// store never made; whatever decodes is resolved on the real file system, which must answer
// a path or a code, never crash.
#include <cstdint>
#include <cstring>

#include <zlib.h>

#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/reference_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ha::macfs::LinuxStore store;
  ha::macfs::ItemRef ref;
  std::memcpy(ref.bytes.data(), data, std::min(size, ref.bytes.size()));
  // A byte past the 80 asks for a valid check word, so that the fields behind it are
  // reached too (lengths, routes, handles the kernel is asked to open).
  if (size > 80 && (data[80] & 1)) {
    uint32_t check = uint32_t(::crc32(0, ref.bytes.data(), 76));
    std::memcpy(ref.bytes.data() + 76, &check, 4);
  }
  // Whatever decodes encodes to the same bytes.
  if (auto fields = ha::macfs::decodeReference(ref); fields && ha::macfs::encodeReference(*fields) != ref)
    __builtin_trap();
  (void)store.pathForReference(ref);
  (void)store.sameItem(ref, ref);
  return 0;
}
