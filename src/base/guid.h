#pragma once
// Unique identifiers for objects and records.
#include <string>

namespace ha {

// A random (version 4) UUID, 36 upper-case characters with hyphens. Drawn from the kernel's
// generator; aborts when there is none, since an identifier that may repeat is no answer.
std::string generateGUID();

}  // namespace ha
