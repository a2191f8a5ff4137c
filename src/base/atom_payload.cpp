/*
 * Turns a value into payload bytes and back, in two stages chosen by separate bits of the mode.
 * Encoding serialises, then tries to compress, and reports the mode it really used. Decoding
 * undoes the stages in reverse order from that reported mode, so the two directions must agree on
 * what each bit means.
 */
#include "base/atom_payload.h"

#include "base/archive/keyed_archive.h"
#include "base/archive/sequential_archive.h"
#include "base/atom.h"
#include "base/general_codec.h"
#include "base/plist.h"

namespace ha {
namespace {

// Bits 8 to 27 belong to neither mask: encoding drops them and decoding ignores them. A mode of
// 0x10000302 acts as 0x10000002.
constexpr uint32_t kSerializationMask = 0xFF;

std::optional<Bytes> serialise(const Value& object, uint32_t serialization, std::string* error) {
  switch (serialization) {
    // Reached only by values that are not data, since encodeAtomPayload() handles data before
    // calling here.
    case uint32_t(AtomSerialization::Raw):
      *error = "raw mode needs a data value";
      return std::nullopt;
    case uint32_t(AtomSerialization::SequentialArchive):
      return archiveSequential(object, error);
    case uint32_t(AtomSerialization::BinaryPropertyList):
      return writePropertyList(object, PlistFormat::Binary, error);
    case uint32_t(AtomSerialization::XMLPropertyList):
      return writePropertyList(object, PlistFormat::XML, error);
    default:
      return archiveKeyed(object, error);
  }
}

std::optional<Value> deserialise(std::span<const uint8_t> bytes, uint32_t serialization, std::string* error) {
  switch (serialization) {
    case uint32_t(AtomSerialization::Raw):
      return Value::data(Bytes(bytes.begin(), bytes.end()));
    case uint32_t(AtomSerialization::SequentialArchive):
      return unarchiveSequential(bytes, error);
    // The parser is not told which of the two forms to expect.
    case uint32_t(AtomSerialization::BinaryPropertyList):
    case uint32_t(AtomSerialization::XMLPropertyList):
      return parsePropertyList(bytes, error);
    default:
      return unarchiveKeyed(bytes, error);
  }
}

// The compressed block, or nothing when compression does not make the payload shorter.
std::optional<Bytes> compress(const Bytes& payload, uint32_t compression) {
  std::optional<VLBGeneralCodec> codec = VLBGeneralCodec::initWithCompressionFormat(
      compression == AtomCompression::kLZ4 ? VLBGeneralCodec::kLZ4 : VLBGeneralCodec::kZLib);
  codec->setReductionThreshold(0);
  codec->setCompressionLevel(compression == AtomCompression::kZLibFast ? 1 : 9);
  std::optional<Bytes> block = codec->compressData(payload);
  // The block must be strictly shorter: 100 bytes that compress to 100 stay uncompressed, as does
  // an empty payload.
  if (!block || block->size() >= payload.size()) return std::nullopt;
  return block;
}

}  // namespace

std::optional<AtomPayload> encodeAtomPayload(const Value& object, uint32_t mode, std::string* error) {
  AtomPayload out;
  if (object.isNull()) return out;  // no object: mode 0, no bytes
  uint32_t compression = mode & AtomCompression::kMask;
  // Unknown codes are folded into kZLibBest, so 0x50000000 becomes 0x30000000. initFromStream()
  // would refuse the unfolded code.
  if (compression != AtomCompression::kNone && compression != AtomCompression::kLZ4 &&
      compression != AtomCompression::kZLibFast)
    compression = AtomCompression::kZLibBest;
  // The low byte of out.mode stays 0 here, whatever was asked for. Data under mode 0x10000002 ends
  // as 0x10000000 when LZ4 shortens it and as 0 otherwise.
  if (object.isData()) {
    out.bytes = object.dataValue();  // data is always written raw
  } else {
    std::optional<Bytes> bytes = serialise(object, mode & kSerializationMask, error);
    if (!bytes) return std::nullopt;
    out.bytes = std::move(*bytes);
    out.mode = mode & kSerializationMask;
  }
  if (compression != AtomCompression::kNone) {
    if (std::optional<Bytes> block = compress(out.bytes, compression)) {
      out.bytes = std::move(*block);
      // The bits are added only with a block that was kept; otherwise the reader would try to
      // decompress plain bytes.
      out.mode |= compression;
    }
  }
  return out;
}

std::optional<Value> decodeAtomPayload(std::span<const uint8_t> payload, uint32_t mode, uint64_t maxLength,
                                       std::string* error) {
  const uint32_t compression = mode & AtomCompression::kMask;
  std::optional<Bytes> expanded;
  if (compression != AtomCompression::kNone) {
    VLBGeneralCodec codec;
    // The two zlib codes differ only in the level used for writing, so one decompressor serves
    // both. The limit applies to the expanded size, which the check on the header's length does
    // not cover.
    expanded = compression == AtomCompression::kLZ4 ? codec.deCompressLZ4SelfContainedData(payload, maxLength)
                                                    : codec.deCompressZLibSelfContainedData(payload, maxLength);
    if (!expanded) {
      *error = "payload does not decompress within the size limit";
      return std::nullopt;
    }
    // From here payload is a view into expanded, which is declared outside this block so that the
    // bytes live until decoding ends.
    payload = *expanded;
  }
  // The decoder's own reason stays out: it may quote the payload.
  std::string ignored;
  std::optional<Value> object = deserialise(payload, mode & kSerializationMask, &ignored);
  // initFromStream() logs this reason, hence the fixed wording.
  if (!object) *error = "payload does not decode in its mode";
  return object;
}

}  // namespace ha
