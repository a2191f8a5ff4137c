#include "filemanager/macfs/fork_descriptors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

namespace ha::macfs::fd {

Result<uint64_t> readAt(int fd, uint64_t offset, std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure::fromErrno();
    if (n == 0) break;
    done += size_t(n);
  }
  return uint64_t(done);
}

Result<uint64_t> writeAt(int fd, uint64_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure::fromErrno();
    done += size_t(n);
  }
  return uint64_t(done);
}

Result<uint64_t> readOnce(int fd, std::span<uint8_t> buffer) {
  ssize_t n;
  do n = ::read(fd, buffer.data(), buffer.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return Failure::fromErrno();
  return uint64_t(n);
}

Result<uint64_t> writeOnce(int fd, std::span<const uint8_t> bytes) {
  ssize_t n;
  do n = ::write(fd, bytes.data(), bytes.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) return Failure::fromErrno();
  return uint64_t(n);
}

Result<int64_t> seek(int fd, int64_t offset, int whence) {
  const off_t at = ::lseek(fd, off_t(offset), whence);
  if (at < 0) return Failure::fromErrno();
  return int64_t(at);
}

Result<uint64_t> size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failure::fromErrno();
  return uint64_t(st.st_size);
}

bool isRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// One splice(2) of up to `count` bytes out of `pipe` into `fd`, at *offset or at the
// descriptor's offset: the bytes moved, none when the file cannot take them from a pipe
// (the errno the kernel gives before anything moved), or the failure.
std::optional<Result<uint64_t>> spliceOnce(int pipe, int fd, off_t* offset, uint64_t count) {
  ssize_t n;
  do n = ::splice(pipe, nullptr, fd, offset, size_t(count), SPLICE_F_MOVE);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EINVAL || errno == ENOSYS)) return std::nullopt;
  if (n < 0) return Result<uint64_t>(Failure::fromErrno());
  if (n == 0) {
    errno = EIO;
    return Result<uint64_t>(Failure::fromErrno());
  }
  return Result<uint64_t>(uint64_t(n));
}

// Moves the first `count` bytes out of `pipes` into `fd` with `move(pipe, want)`, which
// moves up to `want` bytes of one pipe at the place it keeps: the bytes moved; none when the
// file refused the first bytes (nothing moved). `partial` says what a failure after some
// bytes gives: those bytes (one write(2) of them all) or the failure (a write of them all).
template <class Move>
std::optional<Result<uint64_t>> moveFromPipes(std::span<const PipedPart> pipes, uint64_t count, bool partial,
                                              Move move) {
  uint64_t done = 0;
  for (const auto& pipe : pipes) {
    for (const uint64_t end = done + std::min<uint64_t>(pipe.size, count - done); done < end;) {
      auto moved = move(pipe.readEnd.get(), end - done);
      if (!moved && done == 0) return std::nullopt;
      if (!moved) {
        errno = EIO;  // refused part-way: the rest is in no memory to write it from
        moved = Result<uint64_t>(Failure::fromErrno());
      }
      if (!*moved) {
        if (partial && done > 0) return Result<uint64_t>(done);
        return moved;
      }
      done += **moved;
    }
  }
  return Result<uint64_t>(done);
}

}  // namespace

Result<uint64_t> writeBytesAt(int fd, uint64_t offset, const WriteBytes& bytes) {
  const auto pipes = bytes.pipes();
  if (!pipes.empty() && isRegularFile(fd)) {
    off_t at = off_t(offset);
    auto moved = moveFromPipes(pipes, bytes.size(), false,
                               [&](int pipe, uint64_t want) { return spliceOnce(pipe, fd, &at, want); });
    if (moved) return std::move(*moved);
  }
  return writeAt(fd, offset, bytes.inMemory());
}

Result<uint64_t> writeBytesOnce(int fd, const WriteBytes& bytes) {
  const auto pipes = bytes.pipes();
  if (!pipes.empty() && isRegularFile(fd) && bytes.size() != 0) {
    auto moved = moveFromPipes(pipes, bytes.size(), true,
                               [&](int pipe, uint64_t want) { return spliceOnce(pipe, fd, nullptr, want); });
    if (moved) return std::move(*moved);
  }
  return writeOnce(fd, bytes.inMemory());
}

Status truncate(int fd, uint64_t size) {
  if (::ftruncate(fd, off_t(size)) != 0) return Failure::fromErrno();
  return Done{};
}

namespace {

// `restored` takes each answer and puts the descriptor's offset back where that is asked.
// A search from the start of a file asks for the first hole first: most files have none, and
// a hole past `offset` proves [offset, hole) data in one call. A file that begins with a hole
// (the hole is at `offset`) is searched as any other offset is.
template <typename Restore>
Result<std::optional<DataExtent>> searchData(int fd, uint64_t offset, uint64_t size, Restore restored) {
  using Found = Result<std::optional<DataExtent>>;
  if (offset == 0) {
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    if (hole > 0)
      return restored(Found(std::optional<DataExtent>(DataExtent{0, std::min<uint64_t>(uint64_t(hole), size)})));
  }
  const off_t data = ::lseek(fd, off_t(offset), SEEK_DATA);
  if (data < 0) {
    // Holes to the end; but a file grown shorter than `size` gives the rest as data, whose
    // read then finds the end, as a copy that reads it all would.
    struct stat st {};
    if (errno == ENXIO && ::fstat(fd, &st) == 0 && uint64_t(st.st_size) < size)
      return restored(Found(std::optional<DataExtent>(DataExtent{offset, size})));
    if (errno == ENXIO) return restored(Found(std::optional<DataExtent>()));
    if (errno == EINVAL || errno == EOPNOTSUPP)
      return restored(Found(std::optional<DataExtent>(DataExtent{offset, size})));
    return restored(Found(Failure::fromErrno()));
  }
  if (uint64_t(data) >= size) return restored(Found(std::optional<DataExtent>()));
  const off_t hole = ::lseek(fd, data, SEEK_HOLE);
  if (hole < 0) return restored(Found(Failure::fromErrno()));
  return restored(
      Found(std::optional<DataExtent>(DataExtent{uint64_t(data), std::min<uint64_t>(uint64_t(hole), size)})));
}

}  // namespace

Result<std::optional<DataExtent>> nextData(int fd, uint64_t offset, uint64_t size) {
  if (offset >= size) return std::optional<DataExtent>();
  // Looking moves the descriptor's offset, which a client may be reading by: it goes back.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return searchData(fd, offset, size, [fd, at](auto r) {
    const int saved = errno;
    if (at >= 0) ::lseek(fd, at, SEEK_SET);
    errno = saved;
    return r;
  });
}

Result<std::optional<DataExtent>> nextDataMovingOffset(int fd, uint64_t offset, uint64_t size) {
  if (offset >= size) return std::optional<DataExtent>();
  return searchData(fd, offset, size, [](auto r) { return r; });
}

Result<uint64_t> writeAtLeavingHoles(int fd, uint64_t offset, std::span<const uint8_t> bytes) {
  constexpr uint64_t kPage = 4096;
  // [at, the end of the page `at` lies in) within the bytes.
  auto pageEnd = [&](size_t at) {
    return size_t(std::min<uint64_t>(bytes.size(), (offset + at) / kPage * kPage + kPage - offset));
  };
  auto zeros = [&](size_t from, size_t to) {
    return std::all_of(bytes.begin() + ptrdiff_t(from), bytes.begin() + ptrdiff_t(to),
                       [](uint8_t b) { return b == 0; });
  };
  for (size_t at = 0; at < bytes.size();) {
    size_t end = pageEnd(at);
    if (zeros(at, end)) {
      at = end;
      continue;
    }
    while (end < bytes.size() && !zeros(end, pageEnd(end))) end = pageEnd(end);
    auto written = writeAt(fd, offset + at, bytes.subspan(at, end - at));
    if (!written) return written;
    at = end;
  }
  return uint64_t(bytes.size());
}

Result<uint64_t> allocatedBytes(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failure::fromErrno();
  return uint64_t(st.st_blocks) * 512;
}

Result<uint64_t> allocate(int fd, uint64_t count) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failure::fromErrno();
  if (count == 0) return uint64_t(0);
  // From the physical end, as the platform allocates: what is already allocated stays.
  const off_t physicalEnd = off_t(st.st_blocks) * 512;
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, physicalEnd, off_t(count)) != 0) return Failure::fromErrno();
  return count;
}

void adviseNoCache(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }
void adviseSequential(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

Status close(int fd) {
  if (::close(fd) != 0) return Failure::fromErrno();
  return Done{};
}

Result<UniqueFd> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Failure::fromErrno();
  return UniqueFd(copy);
}

Result<UniqueFd> memoryFile() {
  UniqueFd fd(::memfd_create("resource-fork", MFD_CLOEXEC));
  if (!fd) return Failure::fromErrno();
  return fd;
}

Result<UniqueFd> reopen(int fd, bool writable) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd again(::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (!again) return Failure::fromErrno();
  return again;
}

}  // namespace ha::macfs::fd
