/*
 * Parses bookmark bytes into a BookmarkTarget and writes a target back as a bookmark file. Reading
 * narrows step by step: dataSection strips the framing, the reader flattens the chained tables
 * into one map from key to record offset, and parseBookmark follows those offsets to typed
 * records. Writing runs the other way: records are appended first, their offsets are noted under
 * keys, and the table is laid down last. Offsets on both sides count from the start of the data
 * section, not of the file.
 */
#include "filemanager/macfs/bookmark_data.h"

#include <map>
#include <set>

#include "filemanager/macfs/bounded_bytes.h"

namespace ha::macfs {
namespace {

constexpr uint32_t kTableMagic = 0xFFFFFFFE;
constexpr uint32_t kTypeText = 0x0101, kTypeData = 0x0201, kTypeInt32 = 0x0303, kTypeInt64 = 0x0304,
                   kTypeArray = 0x0601;
constexpr uint32_t kKeyPath = 0x1004, kKeyProperties = 0x1010, kKeyVolumePath = 0x2002, kKeyVolumeName = 0x2010,
                   kKeyCreationOptions = 0xD010;
constexpr uint64_t kPropertyRegularFile = 1, kPropertyFolder = 2;
// Bounds on what one bookmark may hold: far beyond any real one, small enough that a
// crafted count cannot make the reader loop for long.
constexpr size_t kMaxTables = 64;
constexpr size_t kMaxComponents = 4096;

// A view into the section that copies nothing, so the parsed bytes must outlive it.
struct BookmarkRecord {
  uint32_t type;
  BoundedBytes bytes;
};

class BookmarkReader {
 public:
  explicit BookmarkReader(BoundedBytes section) : s_(section) {}

  std::optional<BookmarkRecord> record(uint32_t offset) const {
    auto length = s_.le32(offset);
    // The offset is widened before adding, so that one near the top of 32 bits runs past the end
    // and fails instead of wrapping round to the section's start.
    auto type = s_.le32(size_t(offset) + 4);
    if (!length || !type) return std::nullopt;
    auto body = s_.window(size_t(offset) + 8, *length);
    if (!body) return std::nullopt;
    return BookmarkRecord{*type, *body};
  }
  std::optional<std::string> text(uint32_t offset) const {
    auto r = record(offset);
    if (!r || r->type != kTypeText) return std::nullopt;
    return r->bytes.text(0, r->bytes.size());
  }

  // Key -> record offset over the chain of tables, the first of each key winning; nothing
  // when a table is malformed.
  std::optional<std::map<uint32_t, uint32_t>> entries() const {
    std::map<uint32_t, uint32_t> found;
    std::set<uint32_t> seen;
    auto first = s_.le32(0);
    if (!first) return std::nullopt;
    uint32_t at = *first;
    while (at != 0) {
      // Remembering the visited offsets stops a chain that loops back on itself, and the cap stops
      // a long one.
      if (seen.size() >= kMaxTables || !seen.insert(at).second) return std::nullopt;
      auto magic = s_.le32(size_t(at) + 4);
      auto next = s_.le32(size_t(at) + 12);
      auto count = s_.le32(size_t(at) + 16);
      if (!magic || *magic != kTableMagic || !next || !count) return std::nullopt;
      // Once the whole entry array is known to fit, the unchecked reads in the loop cannot fail. A
      // table at 40 with 2 entries needs bytes 60 to 83, with its entries at 60 and 72.
      if (!s_.holds(size_t(at) + 20, size_t(*count) * 12)) return std::nullopt;
      for (uint32_t i = 0; i < *count; ++i) {
        size_t entry = size_t(at) + 20 + size_t(i) * 12;
        uint32_t key = *s_.le32(entry);
        if (key & 0x80000000u) continue;  // a key named by text: none we read
        // emplace leaves an existing key alone, which is what lets the earlier table win.
        found.emplace(key, *s_.le32(entry + 4));
      }
      at = *next;
    }
    return found;
  }

 private:
  BoundedBytes s_;
};

// The data section of either framing.
std::optional<BoundedBytes> dataSection(const BoundedBytes& all) {
  auto magic = all.text(0, 4);
  if (!magic || *magic != "book") return std::nullopt;
  auto mark = all.text(8, 4);
  // The zero at offset 4 separates the framings: bookmark data holds its total size there, and a
  // total of 0 is refused below.
  if (mark && *mark == "mark" && all.le32(4) == 0u) {
    auto offset = all.le32(16);
    if (!offset || *offset < 24) return std::nullopt;
    // The section runs to the end of the bytes; the stored length is not consulted. With 100 bytes
    // and offset 48 the window is 52 long. An offset past the end gives length 0 and is still
    // refused by window.
    return all.window(*offset, all.size() - std::min<size_t>(*offset, all.size()));
  }
  auto total = all.le32(4);
  auto header = all.le32(12);
  // Bytes after the stated total are ignored: total 200 and header 48 give a window of 152 bytes.
  if (!total || !header || *header < 16 || *total > all.size() || *header > *total) return std::nullopt;
  return all.window(*header, *total - *header);
}

bool usableComponent(const std::string& c) {
  return !c.empty() && c.find('/') == std::string::npos && c.find('\0') == std::string::npos;
}

}  // namespace

std::string BookmarkTarget::path() const {
  std::string p;
  for (const auto& c : components) p += "/" + c;
  return p.empty() ? "/" : p;
}

// Repeated slashes vanish but ".." is kept as a component: "/a//./b/../c" gives a, b, "..", c.
std::vector<std::string> pathComponents(const std::string& absolutePath) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < absolutePath.size()) {
    size_t j = absolutePath.find('/', i);
    if (j == std::string::npos) j = absolutePath.size();
    std::string c = absolutePath.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    i = j + 1;
  }
  return out;
}

std::optional<BookmarkTarget> parseBookmark(const Bytes& bytes) {
  auto section = dataSection(BoundedBytes(bytes));
  if (!section) return std::nullopt;
  BookmarkReader reader(*section);
  auto entries = reader.entries();
  if (!entries) return std::nullopt;
  auto pathAt = entries->find(kKeyPath);
  if (pathAt == entries->end()) return std::nullopt;
  auto array = reader.record(pathAt->second);
  // The multiple-of-4 check is what allows the loop below to dereference le32 without testing it.
  if (!array || array->type != kTypeArray || array->bytes.size() % 4 != 0 ||
      array->bytes.size() / 4 > kMaxComponents)
    return std::nullopt;

  BookmarkTarget target;
  for (size_t i = 0; i < array->bytes.size(); i += 4) {
    auto component = reader.text(*array->bytes.le32(i));
    if (!component || !usableComponent(*component)) return std::nullopt;
    target.components.push_back(std::move(*component));
  }
  // Unlike a bad path component, a volume text that is missing or of another type just leaves its
  // field absent.
  if (auto it = entries->find(kKeyVolumePath); it != entries->end()) target.volumePath = reader.text(it->second);
  if (auto it = entries->find(kKeyVolumeName); it != entries->end()) target.volumeName = reader.text(it->second);
  if (auto it = entries->find(kKeyProperties); it != entries->end()) {
    auto r = reader.record(it->second);
    if (r && r->type == kTypeData && r->bytes.size() >= 16) {
      uint64_t flags = *r->bytes.le64(0), known = *r->bytes.le64(8);
      // The mask decides whether the flag means anything: flags 2 with known 3 gives true, flags 1
      // with known 3 gives false, and known 0 leaves isFolder absent.
      if (known & kPropertyFolder) target.isFolder = (flags & kPropertyFolder) != 0;
    }
  }
  if (auto it = entries->find(kKeyCreationOptions); it != entries->end()) {
    auto r = reader.record(it->second);
    // Being little-endian, a 64-bit number has its low half first, so one 4-byte read serves both
    // types.
    if (r && (r->type == kTypeInt32 || r->type == kTypeInt64) && r->bytes.size() >= 4)
      target.creationOptions = *r->bytes.le32(0);
  }
  return target;
}

namespace {

// Builds a data section: records first, then the one table.
class BookmarkWriter {
 public:
  // These four bytes also push the first record to offset 4, so no record sits at 0.
  BookmarkWriter() { appendLE(section_, 0, 4); }  // the table's offset, filled in at the end

  uint32_t record(uint32_t type, const uint8_t* data, size_t length) {
    uint32_t at = uint32_t(section_.size());
    // The length excludes the padding, so a reader gets the exact text back. "Users" written at 4
    // ends at 17, and the next record starts at 20.
    appendLE(section_, length, 4);
    appendLE(section_, type, 4);
    section_.insert(section_.end(), data, data + length);
    while (section_.size() % 4) section_.push_back(0);
    return at;
  }
  uint32_t text(const std::string& s) { return record(kTypeText, reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  uint32_t bytes(uint32_t type, const Bytes& b) { return record(type, b.data(), b.size()); }
  void entry(uint32_t key, uint32_t offset) { table_[key] = offset; }

  // Appends the table and patches its offset into the first four bytes. The section is moved out,
  // so call this once, after the last record and entry.
  Bytes finish() {
    uint32_t at = uint32_t(section_.size());
    putLE32(section_, 0, at);
    // The stored size leaves out its own field and the magic: two entries make a table of 44
    // bytes, stored as 36.
    appendLE(section_, 20 + 12 * table_.size() - 8, 4);
    appendLE(section_, kTableMagic, 4);
    appendLE(section_, 1, 4);  // the table's id
    appendLE(section_, 0, 4);  // no next table
    appendLE(section_, table_.size(), 4);
    for (const auto& [key, offset] : table_) {  // sorted by key, as readers search it
      appendLE(section_, key, 4);
      appendLE(section_, offset, 4);
      appendLE(section_, 0, 4);
    }
    return std::move(section_);
  }

 private:
  Bytes section_;
  std::map<uint32_t, uint32_t> table_;
};

}  // namespace

Bytes makeBookmarkFile(const BookmarkTarget& target) {
  BookmarkWriter w;
  Bytes components;
  // Each component's record is written before the array, because the array holds their offsets.
  for (const auto& c : target.components) appendLE(components, w.text(c), 4);
  w.entry(kKeyPath, w.bytes(kTypeArray, components));
  if (target.volumePath) w.entry(kKeyVolumePath, w.text(*target.volumePath));
  if (target.volumeName) w.entry(kKeyVolumeName, w.text(*target.volumeName));
  if (target.isFolder) {
    Bytes properties;
    // The mask names both kinds as known, so a folder is stored as 2, 3, 0 and a regular file as
    // 1, 3, 0.
    appendLE(properties, *target.isFolder ? kPropertyFolder : kPropertyRegularFile, 8);
    appendLE(properties, kPropertyFolder | kPropertyRegularFile, 8);
    appendLE(properties, 0, 8);
    w.entry(kKeyProperties, w.bytes(kTypeData, properties));
  }
  if (target.creationOptions) {
    Bytes options;
    appendLE(options, *target.creationOptions, 4);
    w.entry(kKeyCreationOptions, w.bytes(kTypeInt32, options));
  }
  Bytes section = w.finish();

  // The fields fill 28 bytes and zeros pad them to 48, where the section begins; dataSection finds
  // it through the offset at 16.
  constexpr uint32_t kHeaderSize = 48;
  Bytes file = {'b', 'o', 'o', 'k', 0, 0, 0, 0, 'm', 'a', 'r', 'k', 0, 0, 0, 0};
  appendLE(file, kHeaderSize, 4);
  appendLE(file, kHeaderSize, 4);
  appendLE(file, section.size(), 4);
  file.resize(kHeaderSize, 0);
  file.insert(file.end(), section.begin(), section.end());
  return file;
}

}  // namespace ha::macfs
