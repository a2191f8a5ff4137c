// ZIP archives handed to the agent for extraction: any bytes must give a member list or
// none, never be read past; the names of a list must be checked without fault.
#include <cstdint>

#include "filemanager/macfs/zip_member_list.h"
#include "filemanager/ops/zip_member_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ha::Bytes bytes(data, data + size);
  ha::macfs::ZipListLimits limits;
  limits.maxMembers = 4096;
  if (auto members = ha::macfs::zipMembersOfBytes(bytes, limits))
    for (const auto& m : *members) ha::ops::zipMemberComponents(m.name);
  return 0;
}
