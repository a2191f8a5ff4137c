/*
 * Locates a ZIP archive's central directory from the end of the file and turns its entries into
 * names and link flags. The search reads at most the last 65,557 bytes (22 + 65,535) for the end
 * record, and turns to the ZIP64 records when one of its fields is at its maximum. The directory
 * is then read in one piece and walked in memory. Archive bytes come only through the readAt
 * callback, and an entry that does not parse gives no list rather than a partial one.
 */
#include "filemanager/macfs/zip_member_list.h"

#include <algorithm>

#include "filemanager/macfs/bounded_bytes.h"

namespace ha::macfs {
namespace {

constexpr uint32_t kZipEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZipCentralSignature = 0x02014b50;
constexpr size_t kZipEndSize = 22, kZip64LocatorSize = 20, kZip64EndRecordSize = 56, kZipCentralSize = 46;
constexpr size_t kZipMaxComment = 0xFFFF;
constexpr uint32_t kZipUnixTypeMask = 0170000, kZipUnixLink = 0120000;

struct ZipDirectoryPlace {
  uint64_t offset = 0;
  uint64_t entries = 0;
  uint64_t end = 0;  // where the central directory must end: the first end record
};

// The last end-of-central-directory record whose comment reaches exactly to the end of the
// file, as unzip finds it; its position in the file.
std::optional<uint64_t> findZipEndRecord(const Bytes& tail, uint64_t tailOffset) {
  const BoundedBytes b(tail);
  if (tail.size() < kZipEndSize) return std::nullopt;
  // Runs backwards so that the last matching record wins; at-- makes the first position tried size
  // - 22 and the last one 0, without the unsigned index wrapping.
  for (size_t at = tail.size() - kZipEndSize + 1; at-- > 0;) {
    if (b.le32(at) != kZipEndSignature) continue;
    auto commentLength = b.le16(at + 20);
    // Rejects a signature that merely occurs inside a comment: in a 30-byte tail, a record at 3
    // needs a comment of 5, as 3 + 22 + 5 = 30.
    if (commentLength && at + kZipEndSize + *commentLength == tail.size()) return tailOffset + at;
  }
  return std::nullopt;
}

std::optional<ZipDirectoryPlace> zip64DirectoryPlace(uint64_t endAt, const ZipReadAt& readAt) {
  if (endAt < kZip64LocatorSize) return std::nullopt;
  auto locator = readAt(endAt - kZip64LocatorSize, kZip64LocatorSize);
  if (!locator) return std::nullopt;
  const BoundedBytes l(*locator);
  auto recordAt = l.le64(8);
  // The record must start no later than its locator; the size test at the top keeps this
  // subtraction from wrapping.
  if (l.le32(0) != kZip64LocatorSig || !recordAt || *recordAt > endAt - kZip64LocatorSize) return std::nullopt;
  auto record = readAt(*recordAt, kZip64EndRecordSize);
  if (!record) return std::nullopt;
  const BoundedBytes r(*record);
  auto entries = r.le64(32), offset = r.le64(48);
  if (r.le32(0) != kZip64EndRecordSignature || !entries || !offset) return std::nullopt;
  return ZipDirectoryPlace{*offset, *entries, *recordAt};
}

std::optional<ZipDirectoryPlace> zipDirectoryPlace(uint64_t fileSize, const ZipReadAt& readAt) {
  const uint64_t tailLength = std::min<uint64_t>(fileSize, kZipEndSize + kZipMaxComment);
  auto tail = readAt(fileSize - tailLength, size_t(tailLength));
  if (!tail) return std::nullopt;
  auto endAt = findZipEndRecord(*tail, fileSize - tailLength);
  if (!endAt) return std::nullopt;
  // The end record's position is in the file, so the tail's start comes off again. All 22 bytes
  // lie in the tail, which is why the fields below are read unchecked.
  const BoundedBytes end(tail->data() + (*endAt - (fileSize - tailLength)), kZipEndSize);
  const uint16_t entries = *end.le16(10);
  const uint32_t size = *end.le32(12), offset = *end.le32(16);
  if (entries == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
    if (auto place = zip64DirectoryPlace(*endAt, readAt)) return place;
  }
  // With 5,000 bytes in front, offset 1,000, size 200 and an end record at 6,200 move the
  // directory's start to 6,000.
  ZipDirectoryPlace place{offset, entries, *endAt};
  // Data before the archive (a self-extractor's program) shifts every offset: unzip then
  // takes the directory as ending where the end record begins.
  if (uint64_t(offset) + size != *endAt && *endAt >= size) place.offset = *endAt - size;
  return place;
}

}  // namespace

std::optional<std::vector<ZipMember>> readZipMembers(uint64_t fileSize, const ZipReadAt& readAt,
                                                     const ZipListLimits& limits) {
  auto place = zipDirectoryPlace(fileSize, readAt);
  // The order matters: offset > end is ruled out before the subtraction, and the limits are
  // applied before anything of that size is read.
  if (!place || place->offset > place->end || place->end - place->offset > limits.maxDirectoryBytes ||
      place->entries > limits.maxMembers)
    return std::nullopt;
  auto directory = readAt(place->offset, size_t(place->end - place->offset));
  if (!directory) return std::nullopt;
  const BoundedBytes d(*directory);
  std::vector<ZipMember> members;
  size_t at = 0;
  // By the count of the end record, then on while entries follow (a count of more than
  // 0xFFFF members wraps in an archive without ZIP64 records, and unzip reads them all).
  while (members.size() < place->entries || d.le32(at) == kZipCentralSignature) {
    // A count larger than the entries present fails here, as does one entry beyond the limit.
    if (members.size() >= limits.maxMembers || d.le32(at) != kZipCentralSignature) return std::nullopt;
    auto madeBy = d.le16(at + 4);
    auto nameLength = d.le16(at + 28), extraLength = d.le16(at + 30), commentLength = d.le16(at + 32);
    auto external = d.le32(at + 38);
    if (!madeBy || !nameLength || !extraLength || !commentLength || !external) return std::nullopt;
    auto name = d.text(at + kZipCentralSize, *nameLength);
    if (!name) return std::nullopt;
    // The upper 16 bits hold the Unix mode: 0xA1FF0000 gives 0120777, whose type bits 0120000 say
    // link.
    members.push_back({std::move(*name), ((*external >> 16) & kZipUnixTypeMask) == kZipUnixLink});
    const size_t next = at + kZipCentralSize + *nameLength + *extraLength + *commentLength;
    if (!d.holds(at, next - at)) return std::nullopt;
    at = next;
  }
  return members;
}

std::optional<std::vector<ZipMember>> zipMembersOfBytes(const Bytes& archive, const ZipListLimits& limits) {
  return readZipMembers(
      archive.size(),
      [&](uint64_t offset, size_t length) -> std::optional<Bytes> {
        // Subtracts instead of adding so that a huge length cannot overflow: at offset 90 of 100
        // bytes, a length of 20 exceeds the 10 left.
        if (offset > archive.size() || length > archive.size() - offset) return std::nullopt;
        return Bytes(archive.begin() + std::ptrdiff_t(offset), archive.begin() + std::ptrdiff_t(offset + length));
      },
      limits);
}

}  // namespace ha::macfs
