#pragma once
// A binary property list of three objects: a string of `stringBytes` letters, an array of
// `references` references to it, and the top array referring `arrays` times to that array.
// Small for what it stands for, smaller still compressed (the references are all alike),
// and every reference becomes a copy of the string when the list is read.
#include <cstdint>

#include "base/value.h"

namespace ha::test {

Bytes sharedReferenceList(uint32_t stringBytes, uint32_t references, uint8_t arrays = 1);

}  // namespace ha::test
