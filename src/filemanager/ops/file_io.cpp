/*
 * Creates files and folders, opens their forks as descriptors, and runs the position, size, read,
 * write and close calls on those descriptors. Opening takes a place from the manager's
 * sessionDescriptors and stores it with the number in openFileRefs; the later calls accept a
 * number only if it is registered there, and closeFileIO takes it out again. A data fork is
 * registered with no image, a resource fork with its shared ResourceImage. Calls that resize or
 * write must therefore ask the image for room before they act and notify it afterwards. Store and
 * descriptor errors are turned into result codes by carbonCode on the way out.
 */
#include "filemanager/ops/file_io.h"

#include <fcntl.h>

#include "base/errors.h"
#include "filemanager/macfs/fork_descriptors.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/macfs/store.h"
#include "filemanager/ops/coded_outcome.h"
#include "filemanager/ops/catalog_write.h"
#include "filemanager/ops/forks.h"
#include "filemanager/ops/streamed_reads.h"

namespace ha::ops {
namespace {



// A name that is not one component could make the item outside the folder: -50 then.
Outcome<int16_t> refusedName() { return {int16_t(kParamErr), LastError::code(kParamErr)}; }

// Adds a slash only where the folder lacks one: "/a" and "/a/" both give "/a/b" for the name "b".
std::string joined(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A descriptor of the session's, as an int; none for any other number.
std::optional<int> sessionDescriptor(VLFileManager& fm, int64_t fd) {
  // The range is checked before the number is narrowed to int. Otherwise 4294967299 would become 3
  // and could match a descriptor the caller did not name.
  if (fd < 0 || fd > INT32_MAX || !fm.openFileRefs().contains(int(fd))) return std::nullopt;
  return int(fd);
}

// Moves the descriptor's offset as the mode says; false (and the code) when it cannot.
bool position(int fd, int64_t offset, uint16_t mode, int32_t* error) {
  // Only the low four bits choose the origin, since callers pass the same mode with kReadAheadMode
  // and kNoCacheMode tested on it. Mode 0 leaves the offset where it is and ignores the one given.
  switch (mode & 0xF) {
    case 0:
      return true;
    case 1:
    case 2:
    case 3: {
      // Reading or writing on from the current offset needs no seek, so it also works on a
      // descriptor that cannot seek.
      if ((mode & 0xF) == 3 && offset == 0) return true;
      // Mode 1 counts from the start, 2 from the end and 3 from the current offset. In a file of
      // 100 bytes, mode 2 with offset -10 lands at 90.
      const int whence = (mode & 0xF) == 1 ? SEEK_SET : (mode & 0xF) == 2 ? SEEK_END : SEEK_CUR;
      auto at = macfs::fd::seek(fd, offset, whence);
      if (!at) *error = carbonCode(at.error());
      return bool(at);
    }
    default:
      *error = kParamErr;
      return false;
  }
}

// A descriptor of the item's resource image, registered as the session's.
macfs::Result<int> openResourceDescriptor(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                          bool writable) {
  // The device and inode identify the image, so it belongs to the file and not to the path it was
  // opened by.
  auto status = store.itemStatus(path);
  if (!status) return macfs::Failure{status.error()};
  // The place is taken before anything is opened, so a session at its limit is refused without
  // loading an image or making a descriptor.
  auto place = fm.sessionDescriptors().take();
  if (!place) return macfs::Failure{kTooManyFilesOpenErr};
  // The fork's bytes are handed over as a function, not read here, so openResourceImage decides
  // whether they have to be loaded.
  auto image = openResourceImage(status->device, status->inode,
                                 [&]() -> macfs::Result<std::pair<macfs::ItemRef, Bytes>> {
                                   auto ref = store.referenceForPath(path);
                                   if (!ref) return macfs::Failure{ref.error()};
                                   auto value = store.resourceForkValue(macfs::Item::atPath(path), macfs::LinkMode::Link);
                                   if (!value) return macfs::Failure{value.error()};
                                   // A file without a resource fork gives an empty image, not an
                                   // error, so the fork can be opened before it has content.
                                   return std::pair{*ref, *value ? std::move(**value) : Bytes()};
                                 },
                                 fm.sharedStore());
  if (!image) return macfs::Failure{image.error()};
  auto fd = (*image)->openDescriptor(writable);
  if (!fd) return macfs::Failure{fd.error()};
  // After release nothing closes this number on its own, so it must be registered at once. The
  // entry also keeps the image and the place for as long as the descriptor is open.
  const int number = fd.value().release();
  fm.openFileRefs().add(number, OpenFileRef{std::move(image.value()), writable, std::move(*place)});
  return number;
}

// Creation and the catalog record are two steps without an undo: if setting the record fails, its
// code is returned and the new item stays. emptyExisting matters for files only, and bitmap only
// when there is a record.
Outcome<int16_t> createItem(VLFileManager& fm, macfs::Store& store, const std::string& path, bool folder,
                            const FSCatalogInfo* record, uint32_t bitmap, bool emptyExisting = false) {
  if (folder) {
    if (auto made = store.createDirectory(path, 0755); !made) return statusOf(carbonCode(made.error()));
  } else {
    auto made = store.createFileAtPath(path, 0700, emptyExisting);
    if (!made) return statusOf(carbonCode(made.error()));
  }
  if (!record) return {0, LastError::code(0)};
  auto set = setCatalogAtPath(fm, store, *record, bitmap, path);
  return {set.value, set.leaves};
}

}  // namespace

Outcome<int16_t> createFileNamedInFolderAtPath(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                               const std::string& folder, const FSCatalogInfo* record,
                                               uint32_t bitmap) {
  if (!macfs::isSingleName(name)) return refusedName();
  return createItem(fm, store, joined(folder, name), false, record, bitmap);
}

Outcome<int16_t> createOrEmptyFileNamedInFolderAtPath(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                                      const std::string& folder, const FSCatalogInfo* record,
                                                      uint32_t bitmap) {
  if (!macfs::isSingleName(name)) return refusedName();
  return createItem(fm, store, joined(folder, name), false, record, bitmap, true);
}

Outcome<int16_t> createFolderNamedInFolderAtPath(VLFileManager& fm, macfs::Store& store, const std::string& name,
                                                 const std::string& folder, const FSCatalogInfo* record,
                                                 uint32_t bitmap) {
  if (!macfs::isSingleName(name)) return refusedName();
  return createItem(fm, store, joined(folder, name), true, record, bitmap);
}

namespace {

// A new file's permissions until its maker writes the ones it is to have.
constexpr uint32_t kNewFileMode = 0700;

// Takes the result of a creation already tried, so the three creators below differ only in how
// they make the file. Once the file exists, made is set before any fork is handled, which lets a
// caller tell a failed creation from a failed opening.
Outcome<CreatedForks> openingForks(VLFileManager& fm, macfs::Store& store, macfs::Result<UniqueFd> made,
                                   const std::string& path, bool openData, bool openResource) {
  CreatedForks out;
  if (!made) {
    out.code = int16_t(carbonCode(made.error()));
    return {out, LastError::code(out.code)};
  }
  out.made = true;
  // When the data fork is not wanted, the descriptor stays in the made parameter and closes when
  // the function is left.
  UniqueFd data = openData ? std::move(made.value()) : UniqueFd();
  // The data fork's place is taken before the resource fork is opened, because
  // openResourceDescriptor registers its descriptor itself. Running out of places afterwards would
  // leave a registered resource descriptor behind a failed call.
  auto dataPlace = data ? fm.sessionDescriptors().take() : std::nullopt;
  if (data && !dataPlace) {
    out.code = int16_t(kTooManyFilesOpenErr);
    return {out, LastError::code(out.code)};  // the data descriptor closes with `data`
  }
  if (openResource) {
    auto fd = openResourceDescriptor(fm, store, path, true);
    if (!fd) {
      out.code = int16_t(carbonCode(fd.error()));
      return {out, LastError::code(out.code)};  // the data descriptor closes with `data`
    }
    out.resource = *fd;
  }
  if (data) {
    // Nothing after this point can return an error, so the data descriptor is given up and
    // registered only once the resource fork, if wanted, is open.
    out.data = data.release();
    fm.openFileRefs().add(int(out.data), OpenFileRef{nullptr, false, std::move(*dataPlace)});
  }
  return {out, LastError::code(0)};
}

}  // namespace

Outcome<CreatedForks> createFileOpeningForks(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                       bool openData, bool openResource) {
  return openingForks(fm, store, store.createFileAtPath(path, kNewFileMode, false), path, openData, openResource);
}

Outcome<CreatedForks> createFileOpeningForksWhereNoDefaultAcl(VLFileManager& fm, macfs::Store& store,
                                                              const std::string& path, bool openData,
                                                              bool openResource) {
  return openingForks(fm, store, store.createFileWhereNoDefaultAcl(path, kNewFileMode), path, openData, openResource);
}

Outcome<CreatedForks> createUnnamedFileOpeningDataFork(VLFileManager& fm, macfs::Store& store,
                                                       const macfs::HeldFolder& folder, uint32_t mode,
                                                       bool noDefaultAcl) {
  // The mask keeps the permission bits alone, so 04755 becomes 0755. The folder's path merely
  // fills the path parameter, which is used only for opening a resource fork, and none is asked
  // for here.
  return openingForks(fm, store, store.createUnnamedFileIn(folder, mode & 0777, noDefaultAcl), folder.ownPath(), true,
                      false);
}

Outcome<int16_t> createForkInFileAtPath(VLFileManager&, macfs::Store& store, const std::string& path,
                                        const std::string& fork) {
  // The item is looked up before the fork name is examined, so a missing file is an error even for
  // a name that would otherwise do nothing.
  auto status = store.itemStatus(path);
  if (!status) return statusOf(carbonCode(status.error()));
  if (fork != "rsrc") return {0, LastError::code(0)};
  return createEmptyResourceFork(store, macfs::Item::atPath(path));
}

Outcome<int64_t> openForkInFileAtPath(VLFileManager& fm, macfs::Store& store, const std::string& path,
                                      const std::string& fork, int32_t permission) {
  if (fork != "data" && fork != "rsrc") return failedWith<int64_t>(0, kBadForkNameErr);
  const int access = permission & 0xF;
  auto place = fm.sessionDescriptors().take();
  if (!place) return failedWith<int64_t>(0, kTooManyFilesOpenErr);
  // The file itself is opened for "rsrc" too, with the access asked for, so a file that refuses
  // that access refuses its resource fork as well. In that case this descriptor is not registered
  // and closes on return.
  auto file = store.openFileAtPath(path, access);
  if (!file) return failedWith<int64_t>(0, carbonCode(file.error()));
  if (fork == "rsrc") {
    place.reset();  // the resource descriptor takes its own
    // The image is writable for access 2 and 3 and read-only otherwise. A permission of 0x13, for
    // example, is masked to 3 and opens it for writing.
    auto fd = openResourceDescriptor(fm, store, path, access == 2 || access == 3);
    if (!fd) return failedWith<int64_t>(0, carbonCode(fd.error()));
    return {*fd, LastError::code(0)};
  }
  const int fd = file.value().release();
  fm.openFileRefs().add(fd, OpenFileRef{nullptr, false, std::move(*place)});
  return {fd, LastError::code(0)};
}

Outcome<int16_t> setFileIOPosition(VLFileManager& fm, macfs::Store&, int64_t fd, int64_t offset, uint16_t mode) {
  auto own = sessionDescriptor(fm, fd);
  if (!own) return statusOf(kNotOpenErr);
  // position() accepts mode 0 as "stay where you are", which suits reads and writes, but a call
  // whose only purpose is to move the offset rejects it.
  if ((mode & 0xF) == 0) return statusOf(kParamErr);
  int32_t error = 0;
  if (!position(*own, offset, mode, &error)) return statusOf(error);
  return {0, LastError::code(0)};
}

Outcome<int64_t> getFileIOPosition(VLFileManager& fm, macfs::Store&, int64_t fd) {
  auto own = sessionDescriptor(fm, fd);
  if (!own) return failedWith<int64_t>(-1, kNotOpenErr);
  // Seeking by zero from the current offset reports the position without changing it.
  auto at = macfs::fd::seek(*own, 0, SEEK_CUR);
  if (!at) return failedWith<int64_t>(-1, carbonCode(at.error()));
  return {*at, LastError::code(0)};
}

Outcome<int16_t> setFileIOSize(VLFileManager& fm, macfs::Store&, int64_t fd, int64_t size) {
  auto own = sessionDescriptor(fm, fd);
  if (!own) return statusOf(kNotOpenErr);
  // This must come before the casts below, where -1 would turn into the largest unsigned size.
  if (size < 0) return statusOf(kParamErr);
  auto image = fm.openFileRefs().imageOf(*own);
  if (image) {
    // Room is asked for before the truncation, so a size the image cannot hold is refused while
    // the descriptor still has its old length. The image learns the new size only after the
    // truncation worked.
    if (auto room = image->makeRoom(0, uint64_t(size)); !room) return statusOf(carbonCode(room.error()));
  }
  auto done = macfs::fd::truncate(*own, uint64_t(size));
  if (!done) return statusOf(carbonCode(done.error()));
  if (image) image->noteResized(uint64_t(size));
  return {0, LastError::code(0)};
}

// The flags, position and mode are ignored; only the count is used. For a resource image nothing
// is reserved: the count is checked against the image's limit and returned as it came. A data fork
// returns the amount that allocate reports.
Outcome<uint64_t> allocateFileIO(VLFileManager& fm, macfs::Store&, int64_t fd, uint16_t, int64_t, uint16_t,
                                 uint64_t count) {
  auto own = sessionDescriptor(fm, fd);
  if (!own) return failedWith<uint64_t>(0, kNotOpenErr);
  if (fm.openFileRefs().imageOf(*own)) {  // memory holds what is written, up to the image's limit
    auto size = macfs::fd::size(*own);
    if (!size) return failedWith<uint64_t>(0, carbonCode(size.error()));
    if (!ResourceImage::fits(*size, count)) return failedWith<uint64_t>(0, kDiskFullErr);
    return {count, LastError::code(0)};
  }
  auto allocated = macfs::fd::allocate(*own, count);
  if (!allocated) return failedWith<uint64_t>(0, carbonCode(allocated.error()));
  return {*allocated, LastError::code(0)};
}

Outcome<Bytes> readFileIO(VLFileManager& fm, macfs::Store&, int64_t fd, int64_t offset, uint16_t mode,
                          uint64_t count) {
  auto own = sessionDescriptor(fm, fd);
  if (!own) return failedWith(Bytes(), kNotOpenErr);
  int32_t error = 0;
  // The move comes before the test for a zero count, so a read of nothing still sets the offset.
  if (!position(*own, offset, mode, &error)) return failedWith(Bytes(), error);
  if (count == 0) return {Bytes(), LastError::code(0)};
  if (mode & kReadAheadMode) macfs::fd::adviseSequential(*own);
  Bytes bytes(count);
  auto read = macfs::fd::readOnce(*own, bytes);
  if (!read) return failedWith(Bytes(), carbonCode(read.error()));
  if (*read == 0) return failedWith(Bytes(), kEOFErr);
  // The buffer has the full size asked for and is cut to what arrived. Asking for 100 bytes with
  // 30 left gives 30 and code 0, and the next read from there gives kEOFErr.
  bytes.resize(size_t(*read));
  if (mode & kNoCacheMode) macfs::fd::adviseNoCache(*own);
  return {std::move(bytes), LastError::code(0)};
}

// Chooses between reading now, through readFileIO, and a value that reads later. The later reading
// has to match what an immediate read would have done, so the end of file, the length and the new
// offset are all settled here, before the reply is written.
Outcome<Value> readFileIOData(VLFileManager& fm, macfs::Store& store, int64_t fd, int64_t offset, uint16_t mode,
                              uint64_t count) {
  auto whole = [&] {
    auto read = readFileIO(fm, store, fd, offset, mode, count);
    return Outcome<Value>{Value(std::move(read.value)), read.leaves};
  };
  auto own = sessionDescriptor(fm, fd);
  // The choice of whole() must be made before position() runs below. readFileIO positions the
  // descriptor itself, so a move relative to the current offset would otherwise be applied twice.
  // An unknown descriptor also goes this way and gets its kNotOpenErr from there.
  if (!own || count < kStreamedReadSize) return whole();
  // Only a regular file's size says how much one read would give.
  if (!macfs::fd::isRegularFile(*own)) return whole();
  int32_t error = 0;
  if (!position(*own, offset, mode, &error)) return failedWith(Value(), error);
  auto at = macfs::fd::seek(*own, 0, SEEK_CUR);
  if (!at) return failedWith(Value(), carbonCode(at.error()));
  auto length = macfs::fd::size(*own);
  if (!length) return failedWith(Value(), carbonCode(length.error()));
  const uint64_t start = uint64_t(*at);
  // Cuts the count to what the file holds: with a length of 10,000,000, a start of 9,000,000 and a
  // count of 4,000,000, n is 1,000,000. The comparison comes first because a start past the end
  // would make the unsigned subtraction wrap.
  const uint64_t n = start < *length ? std::min(count, *length - start) : 0;
  if (n == 0) return failedWith(Value(), kEOFErr);
  // The streamed value owns a descriptor of its own, so the client may close its number before the
  // reply is written. Duplicating before the move below means that a failure here does not skip
  // bytes nobody has read.
  auto source = macfs::fd::duplicate(*own);
  if (!source) return failedWith(Value(), carbonCode(source.error()));
  if (auto moved = macfs::fd::seek(*own, int64_t(n), SEEK_CUR); !moved)
    return failedWith(Value(), carbonCode(moved.error()));
  if (mode & kReadAheadMode) macfs::fd::adviseSequential(*own);
  // The start is passed explicitly because the client's offset already stands past this range and
  // may move again before the bytes are read.
  return {streamedRead(std::move(source.value()), start, n, mode & kNoCacheMode), LastError::code(0)};
}

Outcome<uint64_t> writeFileIO(VLFileManager& fm, macfs::Store&, int64_t fd, int64_t offset, uint16_t mode,
                              const WriteBytes& bytes) {
  auto own = sessionDescriptor(fm, fd);
  if (!own) return failedWith<uint64_t>(0, kNotOpenErr);
  int32_t error = 0;
  if (!position(*own, offset, mode, &error)) return failedWith<uint64_t>(0, error);
  auto image = fm.openFileRefs().imageOf(*own);
  if (image) {
    // The offset is read back after positioning, since modes 2, 3 and 0 depend on the file's end
    // or the current offset. The image needs the actual place of the write to judge whether the
    // bytes fit.
    auto at = macfs::fd::seek(*own, 0, SEEK_CUR);
    if (!at) return failedWith<uint64_t>(0, carbonCode(at.error()));
    if (auto room = image->makeRoom(uint64_t(*at), bytes.size()); !room)
      return failedWith<uint64_t>(0, carbonCode(room.error()));
  }
  auto written = macfs::fd::writeBytesOnce(*own, bytes);
  if (!written) return failedWith<uint64_t>(0, carbonCode(written.error()));
  if (image) image->noteChanged();
  if (mode & kNoCacheMode) macfs::fd::adviseNoCache(*own);
  // The count returned is what was actually written, so a caller has to compare it with the number
  // of bytes it sent.
  return {*written, LastError::code(0)};
}

Outcome<int16_t> closeFileIO(VLFileManager& fm, macfs::Store& store, int64_t fd) {
  auto own = sessionDescriptor(fm, fd);
  if (!own) return statusOf(kNotOpenErr);
  // The entry is removed before the close, so the number is no longer the session's even when
  // closing reports an error. The second test answers kNotOpenErr if the entry went away after
  // sessionDescriptor found it.
  auto ref = fm.openFileRefs().take(*own);
  if (!ref) return statusOf(kNotOpenErr);
  auto closed = closeOpenFileRef(*own, *ref, store);
  if (!closed) return statusOf(carbonCode(closed.error()));
  return {0, LastError::code(0)};
}

}  // namespace ha::ops
