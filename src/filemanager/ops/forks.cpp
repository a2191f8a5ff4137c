/*
 * Carries out the calls on a file's data and resource forks. Opening builds an OpenFork, with a
 * descriptor for the data fork or an image in memory for the resource fork, and registers it under
 * a number other than 0. The read, write, position and size calls find it by that number, lock its
 * mutex and work from its mark; where a position is given, resolve turns it into an absolute
 * offset. A data fork may have a block being read in the background, which writes and size changes
 * drop first. Streamed and threaded writes both end in writeFork, and closeFork retires the
 * number.
 */
#include "filemanager/ops/forks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/threaded_command_pool.h"
#include "base/threaded_command_record.h"

#include "base/console_log.h"
#include "base/errors.h"
#include "filemanager/macfs/fork_descriptors.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/coded_outcome.h"
#include "filemanager/ops/streamed_reads.h"

namespace ha::ops {
namespace {

constexpr std::u16string_view kResourceForkText = u"RESOURCE_FORK";
constexpr double kAllocationLimitSeconds = 30;
constexpr int32_t kCommandRunning = 10102;

// Shared by every file manager of the process: one slow allocation turns pre-allocation off for
// all of them, and it stays off until the process ends.
std::atomic<bool> gForkAllocationDisabled{false};
std::mutex gClockMutex;
std::function<double()> gClock;

// The lock is held while a replaced clock runs, so that clock must not call setAllocationClock
// itself, which would wait for the same lock.
double allocationClock() {
  std::lock_guard lock(gClockMutex);
  if (gClock) return gClock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The length is not checked here, so a text must fit the 255 units of the array; the two callers
// pass 0 and 13.
HFSUniStr255 nameOf(std::u16string_view text) {
  HFSUniStr255 name{};
  name.length = uint16_t(text.size());
  std::copy(text.begin(), text.end(), name.unicode);
  return name;
}
// The length comes from the client and is held to the 255 units the array has: a length of 300
// reads 255. The view points into `name`, so it must not outlive it.
std::u16string_view textOf(const HFSUniStr255& name) {
  return {reinterpret_cast<const char16_t*>(name.unicode), std::min<size_t>(name.length, 255)};
}

enum class Named { Data, Resource, Other };
// An empty name is the data fork. The resource fork's name must match exactly, including its
// capitals.
Named forkNamed(const HFSUniStr255& name) {
  const auto text = textOf(name);
  if (text.empty()) return Named::Data;
  return text == kResourceForkText ? Named::Resource : Named::Other;
}



// A file the client names by reference: its status, the null reference refused.
macfs::Result<macfs::ItemStatus> fileStatus(macfs::Store& store, const macfs::ItemRef& file) {
  if (file.isNull()) return macfs::Failure{kParamErr};
  auto path = store.pathForReference(file);
  if (!path) return macfs::Failure{path.error()};
  auto status = store.itemStatus(*path);
  if (!status) return macfs::Failure{status.error()};
  // Folders and other kinds end here, so the callers can count on a plain file.
  if (status->kind != macfs::ItemKind::File) return macfs::Failure{macfs::kNotAFileErr};
  return status;
}

struct OpenedData {
  UniqueFd fd;
  bool writable = false;
};
// The data fork for the permission: 0 asks for writing where the file allows it.
macfs::Result<OpenedData> openData(macfs::Store& store, const macfs::ItemRef& file, int32_t permission) {
  // The two low bits decide: 1 opens for reading only, 2 and 3 insist on writing, and 0 takes what
  // it can get. On a read-only volume 3 fails, while 0 gives a fork with `writable` false.
  const int access = permission & 3;
  const auto item = macfs::Item::byReference(file);
  const bool write = access != 1;
  auto fd = store.openDataFork(item, write);
  if (fd) return OpenedData{std::move(fd.value()), write};
  // Only a refusal of writing leads to the second, read-only opening; another error, such as a
  // missing file, is returned as it is.
  const bool refused = fd.error() == kDarwinEACCES || fd.error() == kDarwinEPERM || fd.error() == kDarwinEROFS;
  if (access != 0 || !refused) return macfs::Failure{fd.error()};
  fd = store.openDataFork(item, false);
  if (!fd) return macfs::Failure{fd.error()};
  return OpenedData{std::move(fd.value()), false};
}

Outcome<int16_t> registerFork(VLFileManager& fm, std::shared_ptr<OpenFork> fork) {
  // The table answers 0 when it has no number left, which is why 0 can stand for "no fork" in the
  // other calls.
  const int16_t number = fm.openForks().add(std::move(fork));
  if (number == 0) return failedWith<int16_t>(0, kTooManyFilesOpenErr);  // tmfoErr
  return {number, LastError::code(0)};
}

Outcome<int16_t> openResource(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& file,
                              int32_t permission) {
  auto status = fileStatus(store, file);
  if (!status) return failedWith<int16_t>(0, carbonCode(status.error()));
  // The resource fork keeps no descriptor of its own, yet it takes a place, so forks of both kinds
  // count against the session's limit.
  auto place = fm.sessionDescriptors().take();
  if (!place) return failedWith<int16_t>(0, kTooManyFilesOpenErr);
  auto fork = std::make_shared<OpenFork>();
  fork->place = std::move(*place);
  fork->resource = true;
  // Writing the resource fork needs the file to be writable, as the platform's does.
  const int access = permission & 3;
  // The probe is opened only to learn whether writing is possible. With permission 0 a failed
  // probe makes the fork read-only instead of failing the call.
  if (access != 1) {
    auto probe = store.openDataFork(macfs::Item::byReference(file), true);
    if (!probe && access != 0) return failedWith<int16_t>(0, carbonCode(probe.error()));
    fork->writable = bool(probe);
  }
  // The image is asked for by device and inode, and the function passed along supplies the stored
  // bytes. A file without a resource fork gives empty bytes, so it still opens, with length 0. The
  // function captures by reference and can run only while this call lasts.
  auto image = openResourceImage(status->device, status->inode,
                                 [&]() -> macfs::Result<std::pair<macfs::ItemRef, Bytes>> {
                                   auto value = store.resourceForkValue(macfs::Item::byReference(file),
                                                                        macfs::LinkMode::Link);
                                   if (!value) return macfs::Failure{value.error()};
                                   return std::pair{file, *value ? std::move(**value) : Bytes()};
                                 },
                                 fm.sharedStore());
  if (!image) return failedWith<int16_t>(0, carbonCode(image.error()));
  fork->image = std::move(image.value());
  return registerFork(fm, std::move(fork));
}

// Returns 0 on failure as well as for an empty fork, so callers must look at `error`. It is
// written only on failure and has to start as 0.
uint64_t forkLength(OpenFork& fork, int32_t* error) {
  auto size = fork.image ? fork.image->size() : macfs::fd::size(fork.fd.get());
  if (!size) *error = carbonCode(size.error());
  return size ? *size : 0;
}

// The absolute offset a positioning mode names; -40 before the start.
std::optional<uint64_t> resolve(OpenFork& fork, int64_t position, uint16_t mode, int32_t* error) {
  // Only the two low bits of the mode choose the base, so flags such as kNoCacheMode do not
  // disturb it. In a fork of 1000 bytes with the mark at 200, position -100 gives 900 in mode 2,
  // 100 in mode 3 and kPosErr in mode 1; mode 0 ignores the position and gives 200.
  int64_t base = 0;
  switch (mode & 3) {
    case 0:
      return fork.mark;
    case 1:
      break;
    case 2:
      base = int64_t(forkLength(fork, error));
      if (*error) return std::nullopt;
      break;
    case 3:
      base = int64_t(fork.mark);
      break;
  }
  const int64_t at = base + position;
  if (at < 0) {
    *error = kPosErr;
    return std::nullopt;
  }
  return uint64_t(at);
}

// Waits for the background read before letting go of it, because that read still uses the fork's
// descriptor. Its bytes, or its error, are thrown away.
void dropPrefetch(OpenFork& fork) {
  if (!fork.prefetch) return;
  fork.prefetch->result.wait();
  fork.prefetch.reset();
}

// The next block, read in the background at an absolute offset.
void startPrefetch(OpenFork& fork, uint64_t offset, uint64_t count) {
  // The task gets the bare descriptor number and not the fork, so the descriptor must stay open
  // until the result has been waited for. An error is kept in the result and reaches the client
  // only if it asks for this very block.
  const int fd = fork.fd.get();
  Prefetch next;
  next.offset = offset;
  next.count = count;
  next.result = std::async(std::launch::async, [fd, offset, count] {
    Bytes bytes(count);
    auto read = macfs::fd::readAt(fd, offset, bytes);
    if (!read) return std::pair<int32_t, Bytes>(carbonCode(read.error()), Bytes());
    bytes.resize(size_t(*read));
    return std::pair<int32_t, Bytes>(0, std::move(bytes));
  });
  fork.prefetch = std::move(next);
}

}  // namespace

Outcome<int16_t> createEmptyResourceFork(macfs::Store& store, const macfs::Item& item) {
  // Tests whether a value is there, not whether it has bytes: an existing empty fork also answers
  // kForkExistsErr, and existing contents are not overwritten.
  auto present = store.resourceForkValue(item, macfs::LinkMode::Link);
  if (!present) return statusOf(carbonCode(present.error()));
  if (*present) return statusOf(kForkExistsErr);
  auto created = store.setResourceForkValue(item, Bytes(), macfs::LinkMode::Link);
  if (!created) return statusOf(carbonCode(created.error()));
  return {0, LastError::code(0)};
}

HFSUniStr255 dataForkName() { return nameOf(u""); }
HFSUniStr255 resourceForkName() { return nameOf(kResourceForkText); }

Outcome<int16_t> openForkInFile(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& file,
                                const HFSUniStr255& name, int32_t permission) {
  if (file.isNull()) return failedWith<int16_t>(0, kParamErr);
  switch (forkNamed(name)) {
    case Named::Resource:
      return openResource(fm, store, file, permission);
    case Named::Other:
      return failedWith<int16_t>(0, kForkNotFoundErr);
    case Named::Data:
      break;
  }
  auto status = fileStatus(store, file);
  if (!status) return failedWith<int16_t>(0, carbonCode(status.error()));
  // The place is taken before the file is opened, so a session at its limit opens no further
  // descriptor.
  auto place = fm.sessionDescriptors().take();
  if (!place) return failedWith<int16_t>(0, kTooManyFilesOpenErr);
  auto fd = openData(store, file, permission);
  if (!fd) return failedWith<int16_t>(0, carbonCode(fd.error()));
  auto fork = std::make_shared<OpenFork>();
  fork->place = std::move(*place);
  fork->writable = fd->writable;
  fork->fd = std::move(fd.value().fd);
  return registerFork(fm, std::move(fork));
}

Outcome<int16_t> openResourceForkInFile(VLFileManager& fm, macfs::Store& store, const macfs::ItemRef& file,
                                        int32_t permission) {
  if (file.isNull()) return failedWith<int16_t>(0, kParamErr);
  return openResource(fm, store, file, permission);
}

Outcome<ForkIteration> iterateForksInFile(VLFileManager&, macfs::Store& store, const macfs::ItemRef& file,
                                          const CatPositionRec& iterator) {
  ForkIteration out;
  out.iterator = iterator;
  auto status = fileStatus(store, file);
  if (!status) return failedWith(out, carbonCode(status.error()));
  // The iterator carries just the index of the next fork: 0 gives the data fork, 1 the resource
  // fork, anything else the end. The client passes the returned iterator back, raised by one each
  // time.
  int32_t index = iterator.initialize;
  if (index == 0) {
    out.name = dataForkName();
    out.logicalSize = int64_t(status->size);
    // Blocks are counted in units of 512 bytes: 8 blocks give 4096, which can be more than the
    // logical size.
    out.physicalSize = status->blocks * 512;
  } else if (index == 1) {
    auto path = store.pathForReference(file);
    auto sizes = path ? store.resourceForkSizes(*path) : macfs::Result<macfs::ForkSizes>(macfs::Failure{path.error()});
    if (!sizes) return failedWith(out, carbonCode(sizes.error()));
    // The value decides whether the fork exists. Without one, the list ends after the data fork; a
    // fork that is present but empty is still listed.
    auto present = store.resourceForkValue(macfs::Item::byReference(file), macfs::LinkMode::Link);
    if (!present || !*present) return failedWith(out, kNoMoreItemsErr);
    out.name = resourceForkName();
    out.logicalSize = int64_t(sizes->logical);
    out.physicalSize = sizes->physical;
  } else {
    return failedWith(out, kNoMoreItemsErr);
  }
  out.iterator.initialize = index + 1;
  return {out, LastError::code(0)};
}

Outcome<int16_t> createForkInFile(VLFileManager&, macfs::Store& store, const macfs::ItemRef& file,
                                  const HFSUniStr255& name) {
  auto status = fileStatus(store, file);
  if (!status) return failedWith<int16_t>(0, carbonCode(status.error()));
  // A file's data fork is there from the start, so creating it answers that it exists; of the
  // other names only the resource fork's is accepted.
  switch (forkNamed(name)) {
    case Named::Data:
      return statusOf(kForkExistsErr);
    case Named::Other:
      return statusOf(kBadForkNameErr);
    case Named::Resource:
      break;
  }
  return createEmptyResourceFork(store, macfs::Item::byReference(file));
}

Outcome<Bytes> readFork(VLFileManager& fm, macfs::Store&, int16_t number, int64_t position, uint16_t mode,
                        uint64_t count) {
  // The returned pointer shares ownership, so the fork stays alive during this call even if
  // another thread closes its number meanwhile.
  auto fork = fm.openForks().find(number);
  if (!fork) return failedWith(Bytes(), kRefNumErr);
  std::lock_guard lock(fork->mutex);
  int32_t error = 0;
  auto offset = resolve(*fork, position, mode, &error);
  if (!offset) return failedWith(Bytes(), error);
  Bytes bytes;
  if (fork->image) {
    auto read = fork->image->read(*offset, count);
    if (!read) return failedWith(Bytes(), carbonCode(read.error()));
    bytes = std::move(read.value());
  } else {
    // The block read ahead serves only a read of exactly that block.
    if (fork->prefetch && fork->prefetch->offset == *offset && fork->prefetch->count == count) {
      // Waits if the background read has not finished, and hands on its error as if the read had
      // been made now.
      auto [code, prefetched] = fork->prefetch->result.get();
      fork->prefetch.reset();
      if (code != 0) return failedWith(Bytes(), code);
      bytes = std::move(prefetched);
    } else {
      dropPrefetch(*fork);
      bytes.resize(count);
      auto read = macfs::fd::readAt(fork->fd.get(), *offset, bytes);
      if (!read) return failedWith(Bytes(), carbonCode(read.error()));
      bytes.resize(size_t(*read));
    }
    if (mode & kNoCacheMode) macfs::fd::adviseNoCache(fork->fd.get());
  }
  // The mark moves by the bytes really read. Reading 300 bytes at 800 of a 1000-byte fork returns
  // 200 bytes together with kEOFErr and leaves the mark at 1000, so callers must look at the bytes
  // even when there is a code.
  fork->mark = *offset + bytes.size();
  const bool complete = bytes.size() == count;
  // Only a complete read starts the next one, since a short read has met the end. After 4096 bytes
  // at offset 0, the block of 4096 bytes at 4096 is fetched.
  if (complete && (mode & kReadAheadMode) && !fork->image && count > 0) startPrefetch(*fork, fork->mark, count);
  return {std::move(bytes), LastError::code(complete ? 0 : kEOFErr)};
}

Outcome<Value> readForkData(VLFileManager& fm, macfs::Store& store, int16_t number, int64_t position, uint16_t mode,
                            uint64_t count) {
  auto whole = [&] {
    auto read = readFork(fm, store, number, position, mode, count);
    return Outcome<Value>{Value(std::move(read.value)), read.leaves};
  };
  // Small reads, unknown numbers and resource images take the plain way through readFork, which
  // also reports the unknown number.
  auto fork = count >= kStreamedReadSize ? fm.openForks().find(number) : nullptr;
  if (!fork || fork->image) return whole();
  std::unique_lock lock(fork->mutex);
  int32_t error = 0;
  auto offset = resolve(*fork, position, mode, &error);
  if (!offset) return failedWith(Value(), error);
  if (fork->prefetch && fork->prefetch->offset == *offset && fork->prefetch->count == count) {
    // readFork locks the same mutex, so it must be let go first or this thread would wait for
    // itself.
    lock.unlock();
    return whole();
  }
  dropPrefetch(*fork);
  auto length = macfs::fd::size(fork->fd.get());
  if (!length) return failedWith(Value(), carbonCode(length.error()));
  // Cut to what the fork holds: offset 800 of 1000 leaves at most 200. The comparison comes first
  // because the unsigned subtraction would wrap around for an offset past the end.
  const uint64_t n = *offset < *length ? std::min(count, *length - *offset) : 0;
  if (n == 0) return failedWith(Value(), kEOFErr);
  // The streamed value gets a descriptor of its own, so closing the fork does not take the file
  // away from it.
  auto source = macfs::fd::duplicate(fork->fd.get());
  if (!source) return failedWith(Value(), carbonCode(source.error()));
  if (mode & kReadAheadMode) macfs::fd::adviseSequential(fork->fd.get());
  // Moved by the planned length, so the next read from the mark continues behind this block.
  fork->mark = *offset + n;
  return {streamedRead(std::move(source.value()), *offset, n, mode & kNoCacheMode),
          LastError::code(n == count ? 0 : kEOFErr)};
}

Outcome<uint64_t> writeFork(VLFileManager& fm, macfs::Store&, int16_t number, int64_t position, uint16_t mode,
                            const WriteBytes& bytes) {
  auto fork = fm.openForks().find(number);
  if (!fork) return failedWith<uint64_t>(0, kRefNumErr);
  std::lock_guard lock(fork->mutex);
  if (!fork->writable) return failedWith<uint64_t>(0, kWritePermissionErr);
  int32_t error = 0;
  auto offset = resolve(*fork, position, mode, &error);
  if (!offset) return failedWith<uint64_t>(0, error);
  // A block fetched before this write may hold the old bytes, so it is dropped wherever the write
  // goes.
  dropPrefetch(*fork);
  uint64_t written = bytes.size();
  if (fork->image) {
    auto w = fork->image->write(*offset, bytes.inMemory());
    if (!w) return failedWith<uint64_t>(0, carbonCode(w.error()));
    written = *w;
  } else {
    auto w = macfs::fd::writeBytesAt(fork->fd.get(), *offset, bytes);
    if (!w) return failedWith<uint64_t>(0, carbonCode(w.error()));
    written = *w;
    if (mode & kNoCacheMode) macfs::fd::adviseNoCache(fork->fd.get());
  }
  // The mark moves by the count reported as written, so a following write in mode 0 continues
  // there.
  fork->mark = *offset + written;
  return {written, LastError::code(0)};
}

Outcome<int16_t> setForkPosition(VLFileManager& fm, macfs::Store&, int16_t number, int64_t position, uint16_t mode) {
  auto fork = fm.openForks().find(number);
  if (!fork) return statusOf(kRefNumErr);
  std::lock_guard lock(fork->mutex);
  int32_t error = 0;
  auto offset = resolve(*fork, position, mode, &error);
  if (!offset) return statusOf(error);
  const uint64_t length = forkLength(*fork, &error);
  if (error) return statusOf(error);
  // The end itself is a valid position: in a fork of 1000 bytes 1000 is accepted and 1001 refused,
  // with the mark left where it was.
  if (*offset > length) return statusOf(kEOFErr);
  fork->mark = *offset;
  return {0, LastError::code(0)};
}

Outcome<int64_t> getForkPosition(VLFileManager& fm, macfs::Store&, int16_t number) {
  auto fork = fm.openForks().find(number);
  // Failure gives -1 here and in getForkSize, because 0 is a valid answer for both.
  if (!fork) return failedWith<int64_t>(-1, kRefNumErr);
  std::lock_guard lock(fork->mutex);
  return {int64_t(fork->mark), LastError::code(0)};
}

Outcome<int64_t> getForkSize(VLFileManager& fm, macfs::Store&, int16_t number) {
  auto fork = fm.openForks().find(number);
  if (!fork) return failedWith<int64_t>(-1, kRefNumErr);
  std::lock_guard lock(fork->mutex);
  int32_t error = 0;
  const uint64_t length = forkLength(*fork, &error);
  if (error) return failedWith<int64_t>(-1, error);
  return {int64_t(length), LastError::code(0)};
}

Outcome<int16_t> setForkSize(VLFileManager& fm, macfs::Store&, int16_t number, int64_t position, uint16_t mode) {
  auto fork = fm.openForks().find(number);
  if (!fork) return statusOf(kRefNumErr);
  std::lock_guard lock(fork->mutex);
  if (!fork->writable) return statusOf(kWritePermissionErr);
  int32_t error = 0;
  // The new end may be relative as well: mode 2 with -100 shortens a fork of 1000 bytes to 900.
  auto end = resolve(*fork, position, mode, &error);
  if (!end) return statusOf(error);
  // The block read ahead may lie behind the new end, so it must not be served after the cut.
  dropPrefetch(*fork);
  if (fork->image) {
    if (auto r = fork->image->resize(*end); !r) return statusOf(carbonCode(r.error()));
  } else if (auto t = macfs::fd::truncate(fork->fd.get(), *end); !t) {
    return statusOf(carbonCode(t.error()));
  }
  // A mark behind the new end is pulled back to it; making the fork longer leaves the mark alone.
  fork->mark = std::min(fork->mark, *end);
  return {0, LastError::code(0)};
}

void setAllocationClock(std::function<double()> clock) {
  // An empty function brings back the steady clock. The lock keeps a running allocationClock from
  // seeing the change halfway.
  std::lock_guard lock(gClockMutex);
  gClock = std::move(clock);
}
bool forkAllocationDisabled() { return gForkAllocationDisabled.load(); }

Outcome<uint64_t> allocateFork(VLFileManager& fm, macfs::Store&, int16_t number, uint16_t, int64_t, uint16_t,
                               uint64_t count) {
  // Once switched off, the call reports success with 0 bytes before it even looks at the number,
  // so clients carry on without pre-allocation.
  if (gForkAllocationDisabled.load()) return {0, LastError::code(0)};
  auto fork = fm.openForks().find(number);
  if (!fork) return failedWith<uint64_t>(0, kRefNumErr);
  std::lock_guard lock(fork->mutex);
  if (!fork->writable) return failedWith<uint64_t>(0, kWritePermissionErr);
  if (fork->image) {  // memory holds what is written, up to the image's limit
    auto size = fork->image->size();
    if (!size) return failedWith<uint64_t>(0, carbonCode(size.error()));
    if (!ResourceImage::fits(*size, count)) return failedWith<uint64_t>(0, kDiskFullErr);
    return {count, LastError::code(0)};
  }
  const double started = allocationClock();
  auto allocated = macfs::fd::allocate(fork->fd.get(), count);
  if (!allocated) return failedWith<uint64_t>(0, carbonCode(allocated.error()));
  // The slow allocation itself still counts as done. The exchange returns the earlier value, so
  // when several threads are slow at once only the first one logs.
  if (allocationClock() - started > kAllocationLimitSeconds && !gForkAllocationDisabled.exchange(true))
    logError("Disabling fork pre-allocation due to excessive execution overhead.");
  return {*allocated, LastError::code(0)};
}

Outcome<int16_t> closeFork(VLFileManager& fm, macfs::Store& store, int16_t number) {
  int16_t expected = number;
  // Clears the streamed designation only if it names this fork, so that another fork's stays and
  // this one's does not outlive its number.
  fm.streamedFork().compare_exchange_strong(expected, 0);
  // Taking the number out before closing means that a second close gets kRefNumErr, and that the
  // number is gone even if closing reports an error.
  auto fork = fm.openForks().take(number);
  if (!fork) return statusOf(kRefNumErr);
  auto closed = closeOpenFork(*fork, store);
  if (!closed) return statusOf(carbonCode(closed.error()));
  return {0, LastError::code(0)};
}

Outcome<int16_t> designateForkForStreamedIO(VLFileManager& fm, macfs::Store&, int16_t fork) {
  if (fm.settings()->isMultiSession || &fm == VLFileManager::sharedFileManager().get())
    return statusOf(kStreamedForkIORefusedErr);
  int16_t none = 0;
  // Succeeds only while no fork is designated, so a second one is refused until closeFork has
  // cleared the first.
  if (!fm.streamedFork().compare_exchange_strong(none, fork))
    return statusOf(kStreamedForkIORefusedErr);
  return {0, LastError::code(0)};
}

Outcome<uint64_t> writeStreamedFork(VLFileManager& fm, macfs::Store& store, std::span<const uint8_t> bytes) {
  const int16_t fork = fm.streamedFork().load();
  if (fork == 0) return failedWith<uint64_t>(0, kNotOpenErr);
  // Mode 0 writes at the mark, so the pieces of a stream follow each other: 100 bytes and then 50
  // take the mark from 0 to 150.
  return writeFork(fm, store, fork, 0, 0, bytes);
}

Outcome<int64_t> asyncWriteFork(VLFileManager& fm, macfs::Store&, int16_t fork, int64_t position,
                                uint16_t mode, std::span<const uint8_t> bytes, int64_t previous) {
  using Record = ThreadedCommandRecord;
  auto pool = fm.threadedCommands().pool();
  if (previous != 0) {
    // An unknown predecessor would never end: refused at once.
    if (pool->getProperty(Record::kState, previous).isNull()) return failedWith<int64_t>(0, kParamErr);
    const int32_t status = fm.threadedCommands().status(previous);
    // A predecessor that has already failed is disposed of here, and its code is returned without
    // starting a command. One that succeeded or still runs is left to the new command.
    if (status != 0 && status != kCommandRunning) {
      fm.threadedCommands().dispose(previous);
      return failedWith<int64_t>(0, status);
    }
  }
  // Held by the command, so the manager and its table of open forks last until the write is done.
  auto self = fm.shared_from_this();
  const int64_t id = pool->runCommand(
      // The command's own copy of the bytes: the request's go with the request.
      [self, fork, position, mode, bytes = Bytes(bytes.begin(), bytes.end()), previous](CommandID id,
                                                                                         VLBThreadedCommandPool& pool) {
        uint64_t carried = 0;
        int32_t code = 0;
        if (previous != 0) {
          int32_t status;
          // Asks again every 5 ms and keeps this command occupied meanwhile, which is what keeps
          // chained writes in order.
          while ((status = self->threadedCommands().status(previous)) == kCommandRunning)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          // The result must be read before the predecessor is disposed of. Counts add up along a
          // chain: writes of 100, 50 and 25 bytes end with 175 in the last command.
          carried = status == 0 ? self->threadedCommands().results(previous).unsignedLongLongValue() : 0;
          self->threadedCommands().dispose(previous);
          code = status;
        }
        uint64_t written = 0;
        // A failed predecessor skips this write and passes its code on, so nothing is written
        // behind a gap.
        if (code == 0) {
          auto w = writeFork(*self, self->store(), fork, position, mode, bytes);
          written = w.value;
          code = w.leaves.value();
        }
        // On failure the result is 0, even if earlier writes of the chain succeeded.
        pool.setProperty(Record::kErrorCode, id, Value(code));
        pool.setProperty(Record::kResult, id, Value(code == 0 ? written + carried : uint64_t(0)));
      },
      Value::dictionary(), self);  // the arguments live in the command
  if (id == 0) return failedWith<int64_t>(0, kMemFullErr);
  return {id, LastError::code(0)};
}

}  // namespace ha::ops
