#pragma once
#include <string>

namespace ha {

// The running program's path, as the kernel knows it (/proc/self/exe); "" when unknown.
std::string MoreGetExecutablePath();

}  // namespace ha
