#pragma once
// The archived form of VLBAtom itself (an atom inside an archive, not an atom on a
// stream). Both archive forms carry the same keys: the keyed archive stores them as the
// object's own keys; the sequential archive writes them as the object's one typed group,
// an "@" holding this dictionary.
//   "k"   unsigned: kind
//   "t1"  unsigned: tag 1
//   "t2"  unsigned: tag 2
//   "sd"  unsigned: serialised data mode
//   "o"   the represented object, only when the atom has one
#include <memory>

#include "base/atom.h"
#include "base/value.h"

namespace ha {

Value::Dictionary atomArchiveKeys(const VLBAtom& atom);

// An atom from archived keys. Absent keys leave their field at zero (the mode too) or
// without an object. nullptr when a number key holds anything but an integer that fits 32
// bits (a negative one is taken as its 32-bit two's complement, as a signed coder wrote it).
std::shared_ptr<VLBAtom> atomFromArchiveKeys(const Value::Dictionary& keys);

// Adds VLBAtom to the archive class registry, so that archives of both kinds carry atoms
// inside values. Safe to call more than once; false only when the registry refused it.
bool registerAtomArchiveClass();

}  // namespace ha
