#pragma once
// The POSIX code (Darwin errno) that an error object stands for.
#include "base/errors.h"

namespace ha {

// The code unchanged, unless the error is in the Cocoa domain: then the errno that the
// Cocoa file error corresponds to (260 no such file -> 2, 513 no permission -> 13, ...).
int posixEquivalentCode(const Error& error);

}  // namespace ha
