#pragma once
// Unique identifiers for objects and records.
#include <string>

namespace ha {

// A random (version 4) UUID, 36 upper-case characters with hyphens. Drawn from the kernel's
// generator (a block at a time per thread; a forked child draws its own); aborts when there
// is none, since an identifier that may repeat is no answer.
std::string generateGUID();

}  // namespace ha
