/*
 * Builds the interface list from sysfs, where each interface is a folder and each attribute a
 * small text file. Attributes that cannot be read fall back to defaults, except ifindex, without
 * which the entry is left out.
 */
#include "platform/net_interfaces.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/system_paths.h"

namespace ha {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Reads the leading decimal number and ignores text after it.
std::optional<int> readInt(const fs::path& file) {
  auto line = readFirstLine(file);
  if (!line) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), v);
  if (ec != std::errc() || end == line->data()) return std::nullopt;
  return v;
}

// "aa:bb:cc:dd:ee:ff" -> bytes; anything malformed gives an empty address.
Bytes parseHardwareAddress(const std::string& text) {
  Bytes out;
  size_t i = 0;
  while (i + 2 <= text.size()) {
    uint8_t b = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    if (ec != std::errc() || end != text.data() + i + 2) return {};
    out.push_back(b);
    i += 2;
    // The only successful exit, directly after a digit pair. "aa:" and "aa:b" leave the loop
    // instead and give an empty address.
    if (i == text.size()) return out;
    if (text[i] != ':') return {};
    ++i;
  }
  return text.empty() ? out : Bytes{};
}

}  // namespace

std::vector<NetInterface> readNetInterfaces() {
  std::vector<NetInterface> out;
  std::error_code ec;
  fs::directory_iterator it(SystemPaths::get(SystemPath::SysClassNet), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    auto ifindex = readInt(dir / "ifindex");
    if (!ifindex) continue;
    NetInterface ni;
    ni.name = dir.filename().string();
    ni.ifindex = *ifindex;
    ni.type = readInt(dir / "type").value_or(0);
    // symlink_status looks at the link itself, so the target need not be reachable.
    ni.hasDevice = fs::exists(fs::symlink_status(dir / "device", ec));
    ni.addrAssignType = readInt(dir / "addr_assign_type").value_or(0);
    ni.address = parseHardwareAddress(readFirstLine(dir / "address").value_or(""));
    out.push_back(std::move(ni));
  }
  // Directory order is unspecified; the choice of the primary MAC address depends on this sort.
  std::sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.ifindex < b.ifindex; });
  return out;
}

}  // namespace ha
