#include "filemanager/ops/temporary_items.h"

#include <memory>
#include <random>

#include "base/errors.h"
#include "filemanager/macfs/flags.h"
#include "filemanager/macfs/path_parts.h"
#include "filemanager/ops/path_names.h"
#include "platform/system_paths.h"

namespace ha::ops {
namespace {

constexpr int kAttempts = 100;

// The template's seven X made random, as mktemp would.
std::string randomName(const std::string& prefix) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Made on first use: in the thread's static storage its 2.5 KB would be a page more of
  // stack for every session thread, most of which never make a temporary name.
  thread_local std::unique_ptr<std::mt19937_64> generator;
  if (!generator) generator = std::make_unique<std::mt19937_64>(std::random_device{}());
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string name = prefix;
  for (int i = 0; i < 7; ++i) name += kLetters[pick(*generator)];
  return name;
}

using TemporaryPath = Outcome<std::optional<std::string>>;

// Names all taken, after every attempt: 17 (EEXIST).
TemporaryPath makeFolder(macfs::Store& store, const std::string& prefix) {
  const std::string folder = temporaryItemsFolder();
  for (int i = 0; i < kAttempts; ++i) {
    std::string path = macfs::joinPath(folder, randomName(prefix));
    auto made = store.createDirectory(path, 0700);
    if (made) return {path, LastError::code(0)};
    if (made.error() != kDarwinEEXIST) return {std::nullopt, LastError::code(made.error())};
  }
  return {std::nullopt, LastError::code(kDarwinEEXIST)};
}

TemporaryPath freeName(macfs::Store& store, const std::string& prefix) {
  const std::string folder = temporaryItemsFolder();
  for (int i = 0; i < kAttempts; ++i) {
    std::string path = macfs::joinPath(folder, randomName(prefix));
    auto status = store.itemStatus(path);
    if (!status && status.error() == kDarwinENOENT) return {path, LastError::code(0)};
    if (!status) return {std::nullopt, LastError::code(status.error())};
  }
  return {std::nullopt, LastError::code(kDarwinEEXIST)};
}

}  // namespace

std::string temporaryItemsFolder() { return SystemPaths::get(SystemPath::TemporaryItemsDir); }

TemporaryPath makeTempDirectory(VLFileManager&, macfs::Store& store) { return makeFolder(store, "hs.vlfm.temp.dir."); }

TemporaryPath makeInvisibleTempDirectory(VLFileManager&, macfs::Store& store) {
  auto made = makeFolder(store, ".hs.vlfm.temp.dir.");
  if (!made.value) return made;
  auto hidden = store.setFlags(macfs::Item::atPath(*made.value), macfs::kUserHidden, macfs::LinkMode::Link);
  return {std::move(made.value), LastError::code(hidden.error())};
}

TemporaryPath makeTempFile(VLFileManager&, macfs::Store& store) { return freeName(store, "hs.vlfm.temp.file."); }

TemporaryPath makeInvisibleTempFile(VLFileManager&, macfs::Store& store) {
  auto named = freeName(store, ".hs.vlfm.temp.file.");
  if (!named.value) return named;
  // Asked for like the folder's, on a name where nothing exists yet: it fails (2), and the
  // client reads that code; the leading dot is what hides the file once it is made.
  auto hidden = store.setFlags(macfs::Item::atPath(*named.value), macfs::kUserHidden, macfs::LinkMode::Link);
  return {std::move(named.value), LastError::code(hidden.error())};
}

}  // namespace ha::ops
