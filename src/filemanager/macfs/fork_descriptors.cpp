#include "filemanager/macfs/fork_descriptors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

Status truncate(int fd, uint64_t size) {
  if (::ftruncate(fd, off_t(size)) != 0) return Failure::fromErrno();
  return Done{};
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
