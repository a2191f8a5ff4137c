/*
 * Unpacks an archive in two passes over the same file. The first reads headers and judges names,
 * entry count and declared sizes; the second opens the file anew and writes through libarchive's
 * disk writer. The folder is made between the passes, so an archive refused by the first leaves
 * nothing on disk. Failures travel as false plus a text in the result's error, and the result's
 * folder is set only once the second pass has succeeded.
 */
#include "pane/update/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

namespace ha {
namespace {

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

// Filters, formats and the passphrase are registered before the open, because libarchive picks the
// format from the content with what is registered by then. On failure the error text is copied out
// before the reader that owns it is freed.
Reader openReader(const std::string& path, const std::optional<std::string>& password, std::string& error) {
  Reader r(archive_read_new());
  archive_read_support_filter_all(r.get());
  archive_read_support_format_tar(r.get());
  archive_read_support_format_zip(r.get());
  if (password) archive_read_add_passphrase(r.get(), password->c_str());
  if (archive_read_open_filename(r.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    error = archive_error_string(r.get()) ? archive_error_string(r.get()) : "cannot open the archive";
    return nullptr;
  }
  return r;
}

// Compares whole components, so "a/../b" is refused at its second component while "a..b" passes.
// Empty components, as in "a//b" or "a/", are accepted.
bool relativeWithoutClimbing(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    // The last component ends at the text's end; start then becomes size + 1, which ends the loop.
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool wantedType(archive_entry* e) {
  // Tested before the type, since a hard link entry can carry the type of a regular file.
  if (archive_entry_hardlink(e)) return false;
  mode_t type = archive_entry_filetype(e);
  return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

// The first pass: headers only, so that nothing is written for an archive over the limits
// or with a name that leaves the folder.
bool checkEntries(const std::string& path, const UpdateArchiveLimits& limits, std::string& error) {
  // No password is needed here: zip encryption covers the entries' data, and this pass reads names
  // and sizes only.
  Reader r = openReader(path, std::nullopt, error);
  if (!r) return false;
  uint64_t entries = 0, bytes = 0;
  archive_entry* e;
  int rc;
  // A warning still yields a usable header. Any other code ends the loop, and only ARCHIVE_EOF
  // counts as success below.
  while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname(e);
    if (!name || !relativeWithoutClimbing(name)) {
      error = std::string("entry outside the folder: ") + (name ? name : "(no name)");
      return false;
    }
    // Counts entries of every type, including those the second pass skips. With the default limit
    // the 20000th entry passes and the 20001st is refused.
    if (++entries > limits.maxEntries) {
      error = "too many entries";
      return false;
    }
    // A negative size counts as 0, as the cast would otherwise turn it into a huge number.
    if (archive_entry_size_is_set(e)) bytes += uint64_t(std::max<la_int64_t>(0, archive_entry_size(e)));
    if (bytes > limits.maxBytes) {
      error = "too many bytes";
      return false;
    }
  }
  if (rc != ARCHIVE_EOF) {
    error = archive_error_string(r.get()) ? archive_error_string(r.get()) : "unreadable archive";
    return false;
  }
  return true;
}

// `bytes` runs on across all entries of one archive, so the limit is a total. It counts the data
// really read, which a header's declared size need not match.
bool copyData(archive* in, archive* out, uint64_t& bytes, uint64_t maxBytes, std::string& error) {
  const void* block;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int rc = archive_read_data_block(in, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return true;
    if (rc != ARCHIVE_OK) {
      error = archive_error_string(in) ? archive_error_string(in) : "unreadable entry";
      return false;
    }
    bytes += size;
    // Tested before the write, so the block that crosses the limit never reaches the disk.
    if (bytes > maxBytes) {
      error = "too many bytes";
      return false;
    }
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      error = archive_error_string(out) ? archive_error_string(out) : "cannot write an entry";
      return false;
    }
  }
}

bool extractEntries(const std::string& path, const std::string& folder, const std::optional<std::string>& password,
                    const UpdateArchiveLimits& limits, UpdateArchiveResult& result) {
  Reader r = openReader(path, password, result.error);
  if (!r) return false;
  std::unique_ptr<archive, WriterFree> w(archive_write_disk_new());
  // The entries' names are checked relative and without ".." above and then put below the
  // folder's real path, so the symlink check sees no link of ours on the way.
  archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  uint64_t bytes = 0;
  archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    const std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    if (!relativeWithoutClimbing(name)) {
      result.error = "entry outside the folder: " + name;
      return false;
    }
    if (!wantedType(e)) {
      // Left out but not an error; the next header read passes over the entry's data.
      result.skippedEntries = true;
      continue;
    }
    archive_entry_set_pathname(e, (folder + "/" + name).c_str());
    // Keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky: 04755 becomes
    // 0755.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0777);
    if (archive_write_header(w.get(), e) != ARCHIVE_OK) {
      result.error = archive_error_string(w.get()) ? archive_error_string(w.get()) : "cannot write an entry";
      return false;
    }
    // Folders and links carry no data to copy. The call comes between header and finish, the order
    // the disk writer needs.
    if (archive_entry_filetype(e) == AE_IFREG && !copyData(r.get(), w.get(), bytes, limits.maxBytes, result.error))
      return false;
    if (archive_write_finish_entry(w.get()) != ARCHIVE_OK) {
      result.error = archive_error_string(w.get()) ? archive_error_string(w.get()) : "cannot finish an entry";
      return false;
    }
  }
  if (rc != ARCHIVE_EOF) {
    result.error = archive_error_string(r.get()) ? archive_error_string(r.get()) : "unreadable archive";
    return false;
  }
  // Closing applies what the disk writer put off, such as the modes of folders, so a failure here
  // fails the whole unpacking.
  return archive_write_close(w.get()) == ARCHIVE_OK;
}

}  // namespace

UpdateArchiveResult unpackUpdateArchive(const std::string& archivePath, const std::string& parentFolder,
                                        const std::optional<std::string>& password,
                                        const UpdateArchiveLimits& limits) {
  UpdateArchiveResult result;
  if (!checkEntries(archivePath, limits, result.error)) return result;
  std::string pattern = parentFolder + "/halvoagent-update-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `pattern` is the folder's path from
  // here on.
  if (!mkdtemp(pattern.data())) {
    result.error = "cannot make the folder";
    return result;
  }
  // Resolves links in the parent's path; the writer's symlink check would otherwise stop at them.
  // If that fails, the path is used as made.
  char* real = realpath(pattern.c_str(), nullptr);
  std::string folder = real ? real : pattern;
  free(real);
  if (!extractEntries(archivePath, folder, password, limits, result)) {
    // Removes whatever the second pass had written before it stopped.
    removeUnpackedUpdate(folder);
    return result;
  }
  result.folder = folder;
  return result;
}

void removeUnpackedUpdate(const std::string& folder) {
  std::error_code ec;
  // The error_code form reports failures without throwing; a folder that is already gone is no
  // error.
  std::filesystem::remove_all(folder, ec);
}

}  // namespace ha
