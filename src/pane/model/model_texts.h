#pragma once
// The texts the volume and file model shows, by key: the bundle's string table
// "VolumeModel" when it has the key, else the built-in English text.
#include <cstddef>
#include <string>
#include <string_view>

namespace ha {

std::string modelText(std::string_view key);
// `format` with its one "%d" (or "%ld", "%lu", "%@") replaced by `count`.
std::string formatCount(const std::string& format, size_t count);

}  // namespace ha
