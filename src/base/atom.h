#pragma once
// VLBAtom: a typed record on a byte stream. A 4-byte kind, two 32-bit tags and one value,
// serialised in a chosen mode, optionally compressed, framed by a 52-byte header and a
// 40-byte trailer that carry magic words and their complements. Every word is
// little-endian.
//
// Input is bounded: a payload longer than maxPayloadLength() (64 MiB unless changed) is
// refused before anything is read, and so is a compressed payload that declares a larger
// decompressed size. A payload that cannot be decompressed or decoded fails the read. A
// failed read logs the reason with the header's mode and length and the stream's state,
// never the stream's bytes.
//
// An atom is itself archivable (base/atom_archive.h) once registerAtomArchiveClass() ran.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/generic_stream.h"
#include "base/value.h"

namespace ha {

// How an atom's payload is serialised: the low byte of its mode. Not the serialization
// modes of record packaging, which number their forms differently.
enum class AtomSerialization : uint32_t {
  Raw = 0,  // the value is data, written as its bytes
  SequentialArchive = 1,
  BinaryPropertyList = 2,
  XMLPropertyList = 3,
  KeyedArchive = 4,  // and every value up to 255
};

// Compression: the top four bits of an atom's mode.
struct AtomCompression {
  static constexpr uint32_t kMask = 0xF0000000;
  static constexpr uint32_t kNone = 0;
  static constexpr uint32_t kLZ4 = 0x10000000;
  static constexpr uint32_t kZLibFast = 0x20000000;  // level 1
  static constexpr uint32_t kZLibBest = 0x30000000;  // level 9; so is any other non-zero value
};

struct AtomHeader {
  static constexpr size_t kSize = 52;
  static constexpr uint32_t kMagic = 0x41746F6D;  // "Atom" read big-endian
  static constexpr uint32_t kVersion = 256;

  uint32_t magic = kMagic;
  uint32_t magicComplement = ~kMagic;
  uint32_t kind = 0;
  uint32_t kindComplement = ~0u;
  uint32_t version = kVersion;
  uint32_t headerSize = kSize;
  uint32_t mode = 0;
  uint32_t tag1 = 0;
  uint32_t tag2 = 0;
  uint32_t payloadLength = 0;

  std::array<uint8_t, kSize> encode() const;
  static AtomHeader decode(std::span<const uint8_t, kSize> bytes);
};

struct AtomTrailer {
  static constexpr size_t kSize = 40;
  static constexpr uint32_t kMagic = 0x6D6F7441;  // the bytes "Atom"
  static constexpr uint32_t kVersion = 1;

  uint32_t magic = kMagic;
  uint32_t magicComplement = ~kMagic;
  uint32_t trailerVersion = kVersion;
  uint64_t writeMarker = 0;  // the stream's write marker before the header, when it has one

  std::array<uint8_t, kSize> encode() const;
  static AtomTrailer decode(std::span<const uint8_t, kSize> bytes);
};

}  // namespace ha

class VLBAtom : public ha::Archivable {
 public:
  static constexpr uint64_t kDefaultMaxPayloadLength = uint64_t(64) << 20;
  static constexpr const char* kClassName = "VLBAtom";

  // A null object makes an atom without one. The mode is the class default at creation.
  VLBAtom(ha::Value object, uint32_t kind, uint32_t tag1, uint32_t tag2);

  // Nothing, with the log line, unless the stream begins with a whole valid atom. When the
  // header is missing, invalid or announces what will be refused (too long a payload, an
  // unknown compression), the stream is left untouched.
  static std::optional<VLBAtom> initFromStream(VLBGenericStreamProtocol& stream);
  static std::optional<VLBAtom> readAtomFromStream(VLBGenericStreamProtocol& stream) { return initFromStream(stream); }
  // False when the object cannot be serialised in the atom's mode (nothing is written
  // then) or a stream write fails (which may leave a partial atom).
  bool writeToStream(VLBGenericStreamProtocol& stream) const;
  // An atom in the default mode; a compression of exactly kLZ4, kZLibFast or kZLibBest
  // replaces the default's compression, any other value writes uncompressed.
  static bool writeAtomWithObject(const ha::Value& object, uint32_t kind, uint32_t tag1, uint32_t tag2,
                                  VLBGenericStreamProtocol& stream);
  static bool writeAtomWithObject(const ha::Value& object, uint32_t kind, uint32_t tag1, uint32_t tag2,
                                  VLBGenericStreamProtocol& stream, uint32_t compression);

  // 2 (binary property list, uncompressed) unless changed.
  static uint32_t defaultSerializedDataMode();
  static void setDefaultSerializedDataMode(uint32_t mode);
  static uint64_t maxPayloadLength();
  static void setMaxPayloadLength(uint64_t bytes);

  // The closing kind of an opening kind: "file" gives "elif".
  static uint32_t reverseFourBytes(uint32_t value);
  static bool isAtomHeaderValid(const ha::AtomHeader& header);
  static bool isAtomTrailerValid(const ha::AtomTrailer& trailer);

  uint32_t atomKind() const { return kind_; }
  uint32_t atomTag1() const { return tag1_; }
  uint32_t atomTag2() const { return tag2_; }
  const ha::Value& atomRepresentedObject() const { return object_; }
  void setRepresentedObject(ha::Value object) { object_ = std::move(object); }
  uint32_t serializedDataMode() const { return mode_; }
  void setSerializedDataMode(uint32_t mode) { mode_ = mode; }

  // Archivable. Equal when kind, tags and mode match and the objects are equal as the
  // platform compares values (an archive brings numbers back wider than they went).
  std::string archiveClassName() const override { return kClassName; }
  bool isEqualTo(const ha::Archivable& other) const override;

 private:
  ha::Value object_;
  uint32_t kind_;
  uint32_t tag1_;
  uint32_t tag2_;
  uint32_t mode_;
};
