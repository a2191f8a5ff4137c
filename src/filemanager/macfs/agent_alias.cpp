/*
 * Turns an alias or bookmark record into a self-contained byte string and back. The encoder writes
 * fixed fields, three length-prefixed texts and a closing checksum; the decoder checks size, kind,
 * version and checksum before it takes any field, and refuses whatever does not fit the layout
 * exactly.
 */
#include "filemanager/macfs/agent_alias.h"

#include <zlib.h>

#include <algorithm>

#include "filemanager/macfs/bounded_bytes.h"

namespace ha::macfs {
namespace {

constexpr uint16_t kAgentAliasVersion = 1;
constexpr uint16_t kFlagOrigin = 1, kFlagFolder = 2;
constexpr size_t kTextsStart = 168;

const char* agentAliasMagic(AgentAliasKind kind) { return kind == AgentAliasKind::Alias ? "HAal" : "HAbm"; }

uint32_t agentAliasCheckWord(const uint8_t* data, size_t length) { return uint32_t(::crc32(0, data, uInt(length))); }

}  // namespace

std::optional<Bytes> encodeAgentAlias(const AgentAlias& a) {
  // Checked before anything is written: a text of 65535 bytes still fits its 16-bit length, one of
  // 65536 does not.
  for (const auto* text : {&a.volumeMountPoint, &a.absolutePath, &a.relativePath})
    if (text->size() > 0xFFFF) return std::nullopt;
  const char* magic = agentAliasMagic(a.kind);
  Bytes out(magic, magic + 4);
  appendLE(out, kAgentAliasVersion, 2);
  appendLE(out, (a.origin ? kFlagOrigin : 0) | (a.isFolder ? kFlagFolder : 0), 2);
  out.insert(out.end(), a.target.bytes.begin(), a.target.bytes.end());
  // Without an origin a default reference fills the space, so the texts start at 168 either way.
  ItemRef origin = a.origin.value_or(ItemRef{});
  out.insert(out.end(), origin.bytes.begin(), origin.bytes.end());
  for (const auto* text : {&a.volumeMountPoint, &a.absolutePath, &a.relativePath}) {
    appendLE(out, text->size(), 2);
    out.insert(out.end(), text->begin(), text->end());
  }
  appendLE(out, agentAliasCheckWord(out.data(), out.size()), 4);
  return out;
}

std::optional<AgentAlias> decodeAgentAlias(const Bytes& bytes) {
  BoundedBytes b(bytes);
  auto magic = b.text(0, 4);
  // The 10 bytes are three empty texts' lengths and the check word. From 178 bytes on, the fixed
  // offsets below and the subtraction of 4 stay within the data.
  if (!magic || b.size() < kTextsStart + 10) return std::nullopt;
  AgentAlias a;
  if (*magic == agentAliasMagic(AgentAliasKind::Alias))
    a.kind = AgentAliasKind::Alias;
  else if (*magic == agentAliasMagic(AgentAliasKind::Bookmark))
    a.kind = AgentAliasKind::Bookmark;
  else
    return std::nullopt;
  if (b.le16(4) != kAgentAliasVersion) return std::nullopt;
  const size_t checked = bytes.size() - 4;
  if (b.le32(checked) != agentAliasCheckWord(bytes.data(), checked)) return std::nullopt;
  uint16_t flags = *b.le16(6);
  if (flags & ~(kFlagOrigin | kFlagFolder)) return std::nullopt;
  a.isFolder = flags & kFlagFolder;
  std::copy_n(bytes.begin() + 8, ItemRef::kSize, a.target.bytes.begin());
  ItemRef origin;
  std::copy_n(bytes.begin() + 88, ItemRef::kSize, origin.bytes.begin());
  if (flags & kFlagOrigin)
    a.origin = origin;
  else if (!origin.isNull())
    return std::nullopt;  // an origin the flags do not announce
  size_t at = kTextsStart;
  for (auto* text : {&a.volumeMountPoint, &a.absolutePath, &a.relativePath}) {
    auto length = b.le16(at);
    auto value = length ? b.text(at + 2, *length) : std::nullopt;
    // The text must also end before the check word, which b still covers. A length of 3 at 168
    // takes bytes 170 to 172, and the next length is read at 173.
    if (!value || at + 2 + *length > checked) return std::nullopt;
    *text = std::move(*value);
    at += 2 + *length;
  }
  if (at != checked || a.absolutePath.empty() || a.absolutePath.front() != '/') return std::nullopt;
  return a;
}

}  // namespace ha::macfs
