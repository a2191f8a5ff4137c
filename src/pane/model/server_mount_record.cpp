/*
 * Decodes the raw bytes of a server mount record into a media type and a mount URL. Each public
 * reader first narrows the record with recordBytes, and the offset checks after that are made
 * against the narrowed view. For AFP the first alternate address is preferred as the host, and the
 * zone and server names serve when there is none. No state is kept between calls.
 */
#include "pane/model/server_mount_record.h"

#include <cstring>

#include "base/fourcc.h"
#include "base/mac_roman.h"

namespace ha::pane {
namespace {

constexpr size_t kAfpZoneOffset = 12, kAfpServerOffset = 14, kAfpVolumeOffset = 16;
constexpr size_t kAfpExtendedFlags = 24, kAfpAlternateOffset = 28;
constexpr size_t kURLTextOffset = 12;

// The record's bytes up to its stated length.
std::string_view recordBytes(const Bytes& record) {
  if (record.size() < 2) return {};
  int16_t length;
  std::memcpy(&length, record.data(), 2);
  // The stated length is signed: zero or less gives an empty view, and 200 stated over 120 bytes
  // present gives 120. The view borrows from `record`, which must outlive it.
  const size_t n = length > 0 ? std::min<size_t>(size_t(length), record.size()) : 0;
  return {reinterpret_cast<const char*>(record.data()), n};
}

std::optional<uint16_t> word(std::string_view r, size_t offset) {
  if (offset + 2 > r.size()) return std::nullopt;
  uint16_t v;
  // Copied rather than cast, since a 16-bit read through a pointer would need an aligned offset.
  std::memcpy(&v, r.data() + offset, 2);
  return v;
}

// The Pascal string whose offset is stored at `offsetField`; empty when it lies outside.
std::string pascalString(std::string_view r, size_t offsetField) {
  auto at = word(r, offsetField);
  // Offset 0 is the record's own length field, so it is taken as no string.
  if (!at || *at == 0 || *at >= r.size()) return {};
  const size_t length = uint8_t(r[*at]);
  // The length byte does not count itself: offset 40 with length 5 needs 46 bytes.
  if (*at + 1 + length > r.size()) return {};
  return macRomanToUtf8(r.substr(*at + 1, length));
}

std::string dotted(std::string_view a) {
  return std::to_string(uint8_t(a[0])) + "." + std::to_string(uint8_t(a[1])) + "." + std::to_string(uint8_t(a[2])) +
         "." + std::to_string(uint8_t(a[3]));
}

// None lets afpMountTarget fall back to the names; Unusable makes it give no URL.
enum class Host { None, Named, Unusable };

// The host of the record's first alternate address.
Host alternateHost(std::string_view r, std::string& host) {
  auto flags = word(r, kAfpExtendedFlags);
  auto at = word(r, kAfpAlternateOffset);
  if (!flags || !(*flags & 1) || !at) return Host::None;
  const size_t list = *at;
  if (list + 2 > r.size() || uint8_t(r[list + 1]) == 0) return Host::None;  // version, count
  const size_t entry = list + 2;
  if (entry + 2 > r.size()) return Host::None;
  const size_t length = uint8_t(r[entry]);
  const uint8_t type = uint8_t(r[entry + 1]);
  // The length counts the entry's own length and type bytes; below 2, the `length - 2` that
  // follows would wrap.
  if (length < 2 || entry + length > r.size()) return Host::None;
  const std::string_view data = r.substr(entry + 2, length - 2);
  switch (type) {
    case 1:
      if (data.size() < 4) return Host::None;
      host = dotted(data);
      return Host::Named;
    case 2:
      if (data.size() < 6) return Host::None;
      // The port is stored high byte first: bytes 2 and 36 give 2 * 256 + 36 = 548.
      host = dotted(data) + ":" + std::to_string(uint8_t(data[4]) << 8 | uint8_t(data[5]));
      return Host::Named;
    case 3:
      return Host::None;  // AppleTalk: the names say where
    case 4:
      host = std::string(data);
      return Host::Named;
    default:
      return Host::Unusable;
  }
}

}  // namespace

ServerMedia serverMediaOf(const std::optional<Bytes>& record) {
  if (!record) return ServerMedia::Unknown;
  const std::string_view r = recordBytes(*record);
  // The media type ends at byte 6, after the 2-byte length.
  if (r.size() < 6) return ServerMedia::Unknown;
  uint32_t media;
  std::memcpy(&media, r.data() + 2, 4);
  if (media == FourCC("afpm").value) return ServerMedia::AFP;
  if (media == FourCC("cifs").value) return ServerMedia::SMB;
  if (media == FourCC("ftp_").value) return ServerMedia::FTP;
  if (media == FourCC("http").value) return ServerMedia::HTTP;
  if (media == FourCC("crbm").value) return ServerMedia::Alias;
  return ServerMedia::Unknown;
}

AfpMountTarget afpMountTarget(const Bytes& record) {
  const std::string_view r = recordBytes(record);
  const std::string volume = pascalString(r, kAfpVolumeOffset);
  std::string host;
  switch (alternateHost(r, host)) {
    case Host::Named:
      return {"afp://" + host + "/" + volume};
    case Host::Unusable:
      return {std::nullopt};
    case Host::None:
      break;
  }
  const std::string zone = pascalString(r, kAfpZoneOffset), server = pascalString(r, kAfpServerOffset);
  return {"afp:/at/" + server + ":" + (zone.empty() ? std::string("*") : zone) + "/" + volume};
}

std::optional<std::string> recordURLText(const Bytes& record) {
  const std::string_view r = recordBytes(record);
  if (r.size() <= kURLTextOffset) return std::nullopt;
  const size_t end = r.find('\0', kURLTextOffset);
  // A zero byte right at byte 12 is different: it gives an empty text, not nothing.
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(r.substr(kURLTextOffset, end - kURLTextOffset));
}

}  // namespace ha::pane
