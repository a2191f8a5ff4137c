#pragma once
// The payload of an atom: a value serialised by the low byte of the mode and compressed by
// its top four bits, and back.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/value.h"

namespace ha {

struct AtomPayload {
  Bytes bytes;
  uint32_t mode = 0;  // the mode actually used, for the header
};

// Nothing (with the reason in *error) when the value cannot be serialised in the mode.
std::optional<AtomPayload> encodeAtomPayload(const Value& object, uint32_t mode, std::string* error);
// Nothing (with a fixed reason in *error, never quoting the payload) when the payload does
// not decompress within maxLength or does not decode in the mode's form.
std::optional<Value> decodeAtomPayload(std::span<const uint8_t> payload, uint32_t mode, uint64_t maxLength,
                                       std::string* error);

}  // namespace ha
