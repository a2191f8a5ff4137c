#include "filemanager/tasks/item_stream.h"

#include <vector>

namespace ha::itemstream {
namespace {

struct KindRole {
  uint32_t kind;
  uint32_t tag2;
};
constexpr KindRole kRoles[] = {
    {kFile, 0xA0000000}, {kFold, 0xA0000000}, {kLink, 0xA0000000}, {kAttr, 0x90000000}, {kXttr, 0x18000000},
    {kData, 0xA0000000}, {kAtad, 0xC0000000}, {kRsrc, 0x28000000}, {kCrsr, 0x48000000}, {kElif, 0xC0000000},
    {kCont, 0xA0000000}, {kItem, 0xA0000000}, {kMeti, 0xC0000000}, {kTnoc, 0xC0000000}, {kDlof, 0xC0000000},
    {kDest, 0x90000000}, {kKnil, 0xC0000000},
};

constexpr uint32_t kModeMask = 0xFF;

// Whether the header announces an atom this reader takes.
bool acceptable(const AtomHeader& h) {
  if (h.mode & AtomCompression::kMask) return false;
  const uint32_t serialization = h.mode & kModeMask;
  if (serialization != uint32_t(AtomSerialization::Raw) &&
      serialization != uint32_t(AtomSerialization::BinaryPropertyList) &&
      serialization != uint32_t(AtomSerialization::XMLPropertyList))
    return false;
  return h.payloadLength <= (h.kind == kBlok ? kMaxBlockLength : kMaxAtomLength);
}

}  // namespace

uint32_t roleBits(uint32_t kind) {
  for (const auto& r : kRoles)
    if (r.kind == kind) return r.tag2;
  return 0;
}

Bytes finderInfoEntry(const std::optional<macfs::FinderInfo>& stored) {
  // The metadata layer keeps Finder info as the client's attribute holds it: each field
  // already big-endian, in the stream's layout, so the bytes go over as they are.
  const macfs::FinderInfo info = stored.value_or(macfs::FinderInfo{});
  return Bytes(info.begin(), info.end());
}

bool writeAtom(VLBGenericStreamProtocol& stream, uint32_t kind, uint32_t tag1, const Value& object,
               std::optional<uint32_t> tag2) {
  return VLBAtom::writeAtomWithObject(object, kind, tag1, tag2.value_or(roleBits(kind)), stream,
                                      AtomCompression::kNone);
}

std::optional<VLBAtom> AtomReader::next() {
  if (cancelled_ && cancelled_()) return std::nullopt;
  auto head = stream_.examineDataOfSize(AtomHeader::kSize);
  if (!head || head->size() != AtomHeader::kSize) return std::nullopt;
  const AtomHeader header = AtomHeader::decode(std::span<const uint8_t, AtomHeader::kSize>(head->data(), AtomHeader::kSize));
  if (!VLBAtom::isAtomHeaderValid(header) || !acceptable(header)) return std::nullopt;
  auto atom = VLBAtom::initFromStream(stream_);
  if (!atom) return std::nullopt;
  // A payload in a property-list mode must have brought an object; raw ones are data.
  if (header.payloadLength && atom->atomRepresentedObject().isNull()) return std::nullopt;
  return atom;
}

bool AtomReader::skip(const VLBAtom& atom) {
  const uint32_t role = atom.atomTag2();
  if (!(role & (kRoleFramed | kRoleFork))) return false;
  if (!(role & (kRoleFramed | kRoleOpening))) return true;
  // A section: read to its end atom, every section opened on the way through its own.
  std::vector<uint32_t> ends{VLBAtom::reverseFourBytes(atom.atomKind())};
  while (!ends.empty()) {
    auto next = this->next();
    if (!next) return false;
    if (next->atomKind() == ends.back()) {
      ends.pop_back();
    } else if (next->atomTag2() & (kRoleFramed | kRoleOpening)) {
      if (ends.size() >= kMaxFolderDepth) return false;
      ends.push_back(VLBAtom::reverseFourBytes(next->atomKind()));
    }
  }
  return true;
}

}  // namespace ha::itemstream
