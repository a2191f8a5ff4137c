#include "support/shared_reference_list.h"

#include <initializer_list>

namespace ha::test {

Bytes sharedReferenceList(uint32_t stringBytes, uint32_t references, uint8_t arrays) {
  Bytes b = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  auto bigEndian = [&b](uint64_t v, int width) {
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
  };
  const uint64_t stringAt = b.size();
  b.insert(b.end(), {0x5F, 0x12});  // ASCII string, its count an integer of 4 bytes that follows
  bigEndian(stringBytes, 4);
  b.insert(b.end(), stringBytes, 'A');
  const uint64_t arrayAt = b.size();
  b.insert(b.end(), {0xAF, 0x12});
  bigEndian(references, 4);
  b.insert(b.end(), references, 0x00);  // references of one byte, to object 0
  const uint64_t topAt = b.size();
  b.insert(b.end(), {0xAF, 0x10, arrays});
  b.insert(b.end(), arrays, 0x01);
  const uint64_t tableAt = b.size();
  for (uint64_t offset : {stringAt, arrayAt, topAt}) bigEndian(offset, 4);
  b.insert(b.end(), 6, 0x00);
  b.push_back(4);  // offset size
  b.push_back(1);  // reference size
  bigEndian(3, 8);
  bigEndian(2, 8);
  bigEndian(tableAt, 8);
  return b;
}

}  // namespace ha::test
