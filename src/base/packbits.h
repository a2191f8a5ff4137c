#pragma once
// PackBits run-length coding, the classic scheme: a count byte n in 0..127 is followed by
// n + 1 literal bytes; a count byte 1 - n (-1..-127) by one byte repeated n (2..128) times;
// -128 is skipped. Both pointers are advanced past what was read and written.
#include <cstddef>
#include <cstdint>

// Destination bytes GU_PackBits may write for sourceByteCount source bytes.
constexpr size_t GU_PackBitsBound(size_t sourceByteCount) { return sourceByteCount + (sourceByteCount + 127) / 128; }

// Runs of three or more equal bytes become repeat packets, everything else literal packets
// of at most 128 bytes. The destination must hold GU_PackBitsBound(sourceByteCount).
void GU_PackBits(const uint8_t** source, uint8_t** destination, int16_t sourceByteCount);

// Decodes until destinationByteCount bytes have been produced, even inside a packet. Trusts
// the source to hold enough packets: only for data this program packed itself.
void GU_UnpackBits(const uint8_t** source, uint8_t** destination, int16_t destinationByteCount);

// The same for data from outside: never reads beyond sourceByteCount bytes. False when the
// source ends before destinationByteCount bytes are produced; the pointers then stay put.
bool GU_UnpackBitsBounded(const uint8_t** source, size_t sourceByteCount, uint8_t** destination,
                          size_t destinationByteCount);
