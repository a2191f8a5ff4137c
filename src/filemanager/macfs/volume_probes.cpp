/*
 * Recognises HFS-family and FAT volumes from a few raw blocks and reports a subtype. The parsers
 * see the volume only through a BlockReader; probePath opens a path, wraps its descriptor in such
 * a reader and hands it to one parser. getfstype tries HFS before FAT, opening the path anew for
 * each. Failed reads and unrecognised contents end alike, as no match.
 */
#include "filemanager/macfs/volume_probes.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/unique_fd.h"

namespace ha::macfs {
namespace {

constexpr uint16_t kSigHfs = 0x4244;      // 'BD'
constexpr uint16_t kSigHfsPlus = 0x482B;  // 'H+'
constexpr uint16_t kSigHfsx = 0x4858;     // 'HX'
constexpr uint32_t kVolumeJournaledBit = 0x2000;

using Block = std::array<uint8_t, 512>;

uint16_t be16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
// The halves are widened to 32 bits before shifting, so a set top bit cannot overflow a signed
// int.
uint32_t be32(std::span<const uint8_t> b, size_t at) { return uint32_t(be16(b, at)) << 16 | be16(b, at + 2); }
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t at) { return uint32_t(le16(b, at)) | uint32_t(le16(b, at + 2)) << 16; }

uint64_t roundDownTo512(uint64_t offset) { return offset & ~uint64_t(511); }
bool isPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

BlockReader fileReader(int fd) {
  // The reader borrows the descriptor, which must stay open as long as the reader is used. Short
  // reads are continued; end of file or an error fails the whole request.
  return [fd](uint64_t offset, std::span<uint8_t> into) {
    size_t done = 0;
    while (done < into.size()) {
      const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, off_t(offset + done));
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  };
}

template <class Probe>
bool probePath(const std::string& path, int16_t* subtype, Probe probe) {
  // Set before opening, so every failure leaves -1; a null `subtype` is allowed.
  if (subtype) *subtype = -1;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  const std::optional<int16_t> found = probe(fileReader(fd.get()));
  if (!found) return false;
  if (subtype) *subtype = *found;
  return true;
}

}  // namespace

std::optional<uint64_t> getwrapper(std::span<const uint8_t, 512> mdb) {
  if (be16(mdb, 0) != kSigHfs || be16(mdb, 0x7C) != kSigHfsPlus) return std::nullopt;
  const uint64_t firstAllocationBlock = be16(mdb, 0x1C);
  const uint64_t embeddedStart = be16(mdb, 0x7E);
  const uint64_t allocationBlockSize = be32(mdb, 0x14);
  // The first term counts 512-byte sectors, the second allocation blocks. With 16, 2 and a block
  // size of 4096, the wrapped volume starts at 8192 + 8192 = 16384, and probeHfs reads its header
  // at 17408.
  return firstAllocationBlock * 512 + embeddedStart * allocationBlockSize;
}

std::optional<int16_t> probeHfs(const BlockReader& read) {
  Block block{};
  if (!read(1024, block)) return std::nullopt;
  uint64_t embeddedOffset = 0;
  if (be16(block, 0) == kSigHfs) {
    auto wrapped = getwrapper(block);
    if (!wrapped) return kHfsPlainSubtype;
    embeddedOffset = *wrapped;
    // Replaces the wrapper's block, so the checks below read the embedded volume's header just as
    // they would an unwrapped one.
    if (!read(roundDownTo512(embeddedOffset + 1024), block)) return std::nullopt;
    if (be16(block, 0) == kSigHfs) return kHfsPlainSubtype;
  }
  const uint16_t signature = be16(block, 0), version = be16(block, 2);
  if (!(signature == kSigHfsPlus && version == 4) && !(signature == kSigHfsx && version == 5)) return std::nullopt;
  const bool journaled = be32(block, 12) != 0 && (be32(block, 4) & kVolumeJournaledBit);
  if (signature == kSigHfsx) {
    // Block numbers in the header count from the start of the HFS Plus volume, hence the added
    // offset, which is 0 without a wrapper.
    const uint64_t catalogStart = uint64_t(be32(block, 0x120)) * be32(block, 0x28) + embeddedOffset;
    Block header{};
    if (!read(roundDownTo512(catalogStart), header)) return std::nullopt;
    // HFSX alone does not prove case sensitivity: unless both header fields match, the volume
    // falls through to subtype 0 or 1.
    if (be16(header, 0x22) == 516 && header[0x33] == 0xBC) return int16_t(journaled ? 3 : 2);
  }
  return int16_t(journaled ? 1 : 0);
}

std::optional<int16_t> probeMsdos(const BlockReader& read) {
  std::array<uint8_t, 2048> sector{};
  if (!read(0, sector)) return std::nullopt;
  if (!(sector[0] == 0xE9 || (sector[0] == 0xEB && sector[2] == 0x90))) return std::nullopt;
  const uint32_t bytesPerSector = le16(sector, 11);
  const uint32_t sectorsPerCluster = sector[13];
  if (!isPowerOfTwo(bytesPerSector) || bytesPerSector < 512 || bytesPerSector > 2048) return std::nullopt;
  if (!isPowerOfTwo(sectorsPerCluster)) return std::nullopt;
  // Rounded up to whole sectors: 224 entries of 32 bytes in 512-byte sectors take 14. With 1
  // reserved sector and 2 tables of 9, the overhead is 33; of 2880 sectors 2847 remain, which at
  // one sector per cluster gives subtype 0.
  const uint64_t rootSectors = (uint64_t(le16(sector, 17)) * 32 + bytesPerSector - 1) / bytesPerSector;
  // A zero in the 16-bit field means the 32-bit one holds the size; the sector total below works
  // the same way.
  const uint64_t fatSize = le16(sector, 22) ? le16(sector, 22) : le32(sector, 36);
  const uint64_t totalSectors = le16(sector, 19) ? le16(sector, 19) : le32(sector, 32);
  const uint64_t overhead = rootSectors + le16(sector, 14) + uint64_t(sector[16]) * fatSize;
  // A sector that claims more overhead than sectors describes no volume.
  if (overhead > totalSectors) return std::nullopt;
  const uint64_t clusters = (totalSectors - overhead) / sectorsPerCluster;
  if (clusters <= 4084) return int16_t(0);
  if (clusters > 65524) return int16_t(2);
  return int16_t(1);
}

// `buffer` must have room for blockSize bytes. Unlike fileReader, this reads once, so a short read
// gives -1.
int getblk(int fd, uint64_t blockNumber, uint32_t blockSize, uint8_t* buffer) {
  const ssize_t n = ::pread(fd, buffer, blockSize, off_t(blockNumber * blockSize));
  return n == ssize_t(blockSize) ? int(blockSize) : -1;
}

bool is_hfs(const std::string& devicePath, int16_t* subtype) { return probePath(devicePath, subtype, probeHfs); }

bool is_msdos(const std::string& devicePath, int16_t* subtype) { return probePath(devicePath, subtype, probeMsdos); }

bool getfstype(const std::string& devicePath, std::string* type, int16_t* subtype) {
  if (is_hfs(devicePath, subtype)) {
    if (type) *type = "hfs";
    return true;
  }
  // This call resets the subtype, so when both probes fail it is -1, while `type` is left
  // untouched.
  if (is_msdos(devicePath, subtype)) {
    if (type) *type = "msdos";
    return true;
  }
  return false;
}

}  // namespace ha::macfs
