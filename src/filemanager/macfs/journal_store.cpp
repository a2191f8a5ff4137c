// The change journal's store (journal_store.h).
#include "filemanager/macfs/journal_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/atomic_file_writer.h"
#include "base/guid.h"

namespace ha::macfs {
namespace {

namespace fs = std::filesystem;

// Keeps a change journal in memory and on disk together, as a checksummed header plus append-only
// segments. Opening rebuilds the in-memory records from the segments, or clears them and begins a
// new journal when the header does not verify. An append first makes sure the header on disk
// covers its IDs, then writes the segment, and only then updates the counts and records that
// replays read. Trimming afterwards takes whole segments from the old end. The mutex guards this
// shared state; the private helpers take no lock and rely on their caller holding it.
constexpr char kHeaderMagic[8] = {'H', 'A', 'J', 'R', 'N', 'L', '0', '1'};
constexpr size_t kUuidLength = 36;
// 8 + 36 + 8 + 8 + 4 = 64 bytes; load() refuses a header of any other size.
constexpr size_t kHeaderSize = sizeof kHeaderMagic + kUuidLength + 8 + 8 + 4;
// A record for "/a/b" takes 20 + 4 = 24 bytes, with its check at offset 16 + 4 = 20.
constexpr size_t kRecordFixed = 8 + 4 + 4 + 4;  // ID, flags, path length, check; then the path
constexpr uint32_t kMaxPathBytes = kJournalMaxPathBytes;
constexpr const char* kSegmentPrefix = "segment-";

uint32_t check(const uint8_t* p, size_t n) {  // FNV-1a
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Values are stored in the host's byte order. Copying with memcpy matters because paths of any
// length leave later fields unaligned.
template <typename T>
void put(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.insert(out.end(), b, b + sizeof v);
}
template <typename T>
T get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Appends the record's bytes to `out`.
void encodeRecord(const JournalRecord& r, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  put(out, r.id);
  put(out, r.flags);
  put(out, uint32_t(r.path.size()));
  out.insert(out.end(), r.path.begin(), r.path.end());
  // The check starts at this record's own first byte, since `out` may already hold earlier records
  // of the batch.
  put(out, check(out.data() + start, out.size() - start));
}

// A file that cannot be opened reads as empty, which load() then treats as a bad header or a
// segment without records.
std::vector<uint8_t> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

JournalStore::JournalStore(std::string folder, JournalStoreLimits limits)
    : folder_(std::move(folder)), limits_(limits) {}
JournalStore::~JournalStore() = default;

std::unique_ptr<JournalStore> JournalStore::open(const std::string& folder, JournalStoreLimits limits) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) return nullptr;
  ::chmod(folder.c_str(), 0700);
  // With a block of 0, the ceiling computed in appendAll() would be last - 1, below an ID about to
  // be used.
  limits.reserveBlock = std::max<uint64_t>(limits.reserveBlock, 1);
  std::unique_ptr<JournalStore> store(new JournalStore(folder, limits));
  std::lock_guard lock(store->mutex_);
  if (!store->load() && !store->startAnew()) return nullptr;
  return store;
}

std::string JournalStore::segmentPath(uint64_t firstID) const {
  char name[40];
  // Sixteen zero-padded hex digits, which load() parses back in base 16; ID 1024 gives
  // "segment-0000000000000400".
  std::snprintf(name, sizeof name, "%s%016llx", kSegmentPrefix, static_cast<unsigned long long>(firstID));
  return (fs::path(folder_) / name).string();
}

bool JournalStore::writeHeader() {
  std::vector<uint8_t> bytes(kHeaderMagic, kHeaderMagic + sizeof kHeaderMagic);
  bytes.insert(bytes.end(), uuid_.begin(), uuid_.end());
  put(bytes, oldest_);
  put(bytes, ceiling_);
  put(bytes, check(bytes.data(), bytes.size()));
  return writeFileAtomically((fs::path(folder_) / "header").string(), bytes, {});
}

bool JournalStore::load() {
  const auto header = readAll(fs::path(folder_) / "header");
  // The size is tested first, so the magic and check comparisons never read past a short buffer.
  if (header.size() != kHeaderSize || std::memcmp(header.data(), kHeaderMagic, sizeof kHeaderMagic) != 0 ||
      get<uint32_t>(header.data() + kHeaderSize - 4) != check(header.data(), kHeaderSize - 4))
    return false;
  uuid_.assign(reinterpret_cast<const char*>(header.data()) + sizeof kHeaderMagic, kUuidLength);
  oldest_ = get<uint64_t>(header.data() + sizeof kHeaderMagic + kUuidLength);
  ceiling_ = get<uint64_t>(header.data() + sizeof kHeaderMagic + kUuidLength + 8);
  // With blocks of 1024, a store that used only ID 1 has ceiling 1024 and resumes at 1025, so gaps
  // in the IDs are normal.
  next_ = ceiling_ + 1;  // IDs reserved before a stop may have been used: never hand them out again

  std::vector<std::pair<uint64_t, fs::path>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kSegmentPrefix, 0) != 0) continue;
    // A name whose rest is no hexadecimal ID was not written by us: it is left alone.
    const char* digits = name.c_str() + std::strlen(kSegmentPrefix);
    uint64_t firstID = 0;
    if (std::from_chars(digits, name.c_str() + name.size(), firstID, 16).ec == std::errc{})
      found.emplace_back(firstID, entry.path());
  }
  // Directory order is unspecified, while records_ must be filled in ascending ID order.
  std::sort(found.begin(), found.end());
  for (const auto& [firstID, path] : found) {
    if (firstID < oldest_ || firstID > ceiling_) {  // left behind by a drop or beyond what was reserved
      fs::remove(path, ec);
      continue;
    }
    const auto bytes = readAll(path);
    Segment segment{firstID, 0, 0};
    size_t at = 0;
    while (at + kRecordFixed <= bytes.size()) {
      const uint8_t* p = bytes.data() + at;
      const uint32_t length = get<uint32_t>(p + 12);
      // The length is tested before the check word is located with it, so a damaged length cannot
      // lead the read beyond the buffer.
      if (length > kMaxPathBytes || at + kRecordFixed + length > bytes.size()) break;
      if (get<uint32_t>(p + 16 + length) != check(p, 16 + length)) break;
      JournalRecord r{get<uint64_t>(p), get<uint32_t>(p + 8), std::string(reinterpret_cast<const char*>(p + 16), length)};
      // IDs must rise strictly, across segments too, because recordsBetween() searches records_ by
      // bisection.
      if (r.id > ceiling_ || (!records_.empty() && r.id <= records_.back().id)) break;
      records_.push_back(std::move(r));
      ++segment.records;
      at += kRecordFixed + length;
    }
    // Reading stops at the first bad record, so anything appended behind it would be lost to the
    // next load; cutting here lets appends follow the last good record.
    if (at < bytes.size()) fs::resize_file(path, at, ec);  // a torn or damaged tail
    segment.bytes = at;
    totalBytes_ += at;
    segments_.push_back(segment);
  }
  return true;
}

bool JournalStore::startAnew() {
  std::error_code ec;
  // IDs restart at 1, so segments of the former journal must not remain to be read as part of the
  // new one.
  for (const auto& entry : fs::directory_iterator(folder_, ec))
    if (entry.path().filename().string().rfind(kSegmentPrefix, 0) == 0) fs::remove(entry.path(), ec);
  records_.clear();
  segments_.clear();
  totalBytes_ = 0;
  current_.reset();
  uuid_ = generateGUID();
  oldest_ = 1;
  // Nothing is reserved yet, so the first append has to write the header again before it uses ID
  // 1.
  ceiling_ = 0;
  next_ = 1;
  return writeHeader();
}

uint64_t JournalStore::oldestRetained() const {
  std::lock_guard lock(mutex_);
  return oldest_;
}

uint64_t JournalStore::lastID() const {
  std::lock_guard lock(mutex_);
  return next_ - 1;
}

uint64_t JournalStore::bytesOnDisk() const {
  std::lock_guard lock(mutex_);
  return totalBytes_;
}

bool JournalStore::openSegmentFor(uint64_t id) {
  // By default a segment rolls at 64 MiB / 8 = 8 MiB. The size is looked at before the write, so a
  // batch is never split and may carry a segment past that mark.
  const bool roll = segments_.empty() || segments_.back().bytes >= std::max<uint64_t>(limits_.maxBytes / 8, 1);
  if (!roll && current_) return true;
  if (roll) segments_.push_back({id, 0, 0});
  current_.reset(::open(segmentPath(segments_.back().firstID).c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  // Forgets a new segment that could not be opened, so the next append rolls again under its own
  // first ID.
  if (!current_ && roll && segments_.back().records == 0) segments_.pop_back();
  return bool(current_);
}

uint64_t JournalStore::append(uint32_t flags, const std::string& path, int* error) {
  return appendAll({{flags, path}}, error);
}

uint64_t JournalStore::appendAll(const std::vector<std::pair<uint32_t, std::string>>& batch, int* error) {
  std::lock_guard lock(mutex_);
  auto failed = [&](int code) -> uint64_t {
    if (error) *error = code;
    return 0;
  };
  if (batch.empty()) return next_ - 1;
  // The whole batch is checked before any ID is spent or byte written.
  for (const auto& [flags, path] : batch)
    if (path.size() > kMaxPathBytes) return failed(0);
  const uint64_t first = next_, last = first + batch.size() - 1;
  if (last > ceiling_) {
    const uint64_t before = ceiling_;
    // For a first single record, 1 + 1024 - 1 = 1024, so the following 1023 IDs need no header
    // write.
    ceiling_ = last + limits_.reserveBlock - 1;
    errno = 0;
    if (!writeHeader()) {
      const int code = errno ? errno : EIO;
      // Without going back, later appends would use IDs above the ceiling on disk, and load()
      // rejects those.
      ceiling_ = before;
      return failed(code);
    }
  }
  next_ = last + 1;  // the IDs are spent even when the write below fails
  std::vector<JournalRecord> records;
  records.reserve(batch.size());
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < batch.size(); ++i) {
    records.push_back({first + i, batch[i].first, batch[i].second});
    encodeRecord(records.back(), bytes);
  }
  errno = 0;
  if (!openSegmentFor(first) || !writeAll(current_.get(), bytes)) {
    const int code = errno ? errno : EIO;
    // Records written in part would end the segment for the next load: cut them off.
    if (current_ && !segments_.empty() && ::ftruncate(current_.get(), off_t(segments_.back().bytes)) != 0) {
      // left for the next load, which cuts a damaged tail off too
    }
    // Closing makes the next append reopen the segment by name.
    current_.reset();
    return failed(code);
  }
  // Counted only after a full write, so `bytes` always marks the end of the last good record,
  // where a failed append truncates.
  segments_.back().bytes += bytes.size();
  segments_.back().records += records.size();
  totalBytes_ += bytes.size();
  for (JournalRecord& r : records) records_.push_back(std::move(r));
  dropOldSegments();
  return last;
}

void JournalStore::dropOldSegments() {
  std::vector<uint64_t> gone;
  // The newest segment always stays, even when it alone exceeds the bound, since appends go to it.
  while (totalBytes_ > limits_.maxBytes && segments_.size() > 1) {
    const Segment oldest = segments_.front();
    segments_.pop_front();
    // Segments and records_ share one order, so the oldest segment's records are exactly the first
    // `records` entries.
    records_.erase(records_.begin(), records_.begin() + std::ptrdiff_t(oldest.records));
    totalBytes_ -= oldest.bytes;
    oldest_ = segments_.front().firstID;
    gone.push_back(oldest.firstID);
  }
  if (gone.empty()) return;
  // The header says first that the records are gone; a segment left by a crash in between
  // lies below the oldest retained ID and is removed at the next open. While no header says
  // so, the segments stay: the next open still finds every record the header promises.
  if (!writeHeader()) return;
  std::error_code ec;
  for (uint64_t firstID : gone) fs::remove(segmentPath(firstID), ec);
}

std::vector<JournalRecord> JournalStore::recordsBetween(uint64_t from, uint64_t upTo) const {
  std::lock_guard lock(mutex_);
  // Finds the first ID above `from`, whether or not `from` itself exists: from 5 up to 8 yields
  // whichever of 6, 7 and 8 were recorded.
  auto begin = std::upper_bound(records_.begin(), records_.end(), from,
                                [](uint64_t id, const JournalRecord& r) { return id < r.id; });
  std::vector<JournalRecord> out;
  for (auto it = begin; it != records_.end() && it->id <= upTo; ++it) out.push_back(*it);
  return out;
}

}  // namespace ha::macfs
