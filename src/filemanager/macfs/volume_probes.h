#pragma once
// Probes that tell HFS and FAT volumes apart by their boot blocks, read from a device node
// or an image file, never mounted. The parsers work on a block reader, so they run the same
// over a file and over bytes in memory; offsets are 64-bit throughout.
//
// Subtypes, as the client's platform numbers them: HFS plain 128; HFS Plus 0, journaled 1,
// case-sensitive 2, journaled and case-sensitive 3; FAT12 0, FAT16 1, FAT32 2.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace ha::macfs {

inline constexpr int16_t kHfsPlainSubtype = 128;

// Fills `into` with the bytes at `offset`; false when they cannot all be read.
using BlockReader = std::function<bool(uint64_t offset, std::span<uint8_t> into)>;

// The subtype of an HFS, HFS Plus or HFSX volume; none when it is not one.
std::optional<int16_t> probeHfs(const BlockReader& read);
// The subtype of a FAT volume by the published cluster-count rule; none when it is not one.
std::optional<int16_t> probeMsdos(const BlockReader& read);

// For an HFS master directory block (512 bytes) that wraps an HFS Plus volume, the byte
// offset of the wrapped volume; none otherwise.
std::optional<uint64_t> getwrapper(std::span<const uint8_t, 512> masterDirectoryBlock);

// One block at blockNumber × blockSize of the descriptor: its size, or -1.
int getblk(int fd, uint64_t blockNumber, uint32_t blockSize, uint8_t* buffer);

// The probes over a device node or image file, opened read-only. The subtype is -1 when
// the volume is not recognised (or cannot be read).
bool is_hfs(const std::string& devicePath, int16_t* subtype);
bool is_msdos(const std::string& devicePath, int16_t* subtype);
// "hfs" when is_hfs recognises the volume, else "msdos" when is_msdos does.
bool getfstype(const std::string& devicePath, std::string* type, int16_t* subtype);

}  // namespace ha::macfs
