#pragma once
// The flags interface of a store. Stores gain macfs::Flags with the metadata layer; until
// a store has it, every flag call on it fails with 45 (ENOTSUP), which is what the client
// is told for a flag the volume cannot keep.
#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/macfs/store.h"

namespace ha::ops {

inline macfs::Flags* flagsOf(macfs::Store& store) { return dynamic_cast<macfs::Flags*>(&store); }

inline macfs::Result<uint32_t> itemFlags(macfs::Store& store, const macfs::Item& item, macfs::LinkMode mode) {
  if (auto* flags = flagsOf(store)) return flags->flags(item, mode);
  return macfs::Failure{kDarwinENOTSUP};
}

inline macfs::Status setItemFlags(macfs::Store& store, const macfs::Item& item, uint32_t value, macfs::LinkMode mode) {
  if (auto* flags = flagsOf(store)) return flags->setFlags(item, value, mode);
  return macfs::Failure{kDarwinENOTSUP};
}

}  // namespace ha::ops
