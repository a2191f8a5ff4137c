// Extended attributes under client names, and the resource fork kept in an attribute
// (attributes.h and resource_fork.h say what lives where).
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "filemanager/macfs/linux_store.h"
#include "filemanager/macfs/private_attributes.h"
#include "filemanager/macfs/resource_fork_overflow.h"
#include "filemanager/macfs/xattr_calls.h"

namespace ha::macfs {
namespace {

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool nameHoldsNul(const std::string& s) { return std::memchr(s.data(), 0, s.size()) != nullptr; }

}  // namespace

// Where an item keeps its attributes under client names: its own user.* attributes, or,
// for a symbolic link itself, the agent's private ones.
struct LinuxStore::AttributePlace {
  std::string path;
  bool linkItself = false;
  std::string linuxName(const std::string& name) const {
    return (linkItself ? kPrivateLinkAttributePrefix : kClientAttributePrefix) + name;
  }
  bool servesForkByValue(const std::string& name) const { return !linkItself && name == kResourceForkName; }
};

Result<LinuxStore::AttributePlace> LinuxStore::attributePlace(const Item& item, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  bool linkItself = false;
  if (mode == LinkMode::Link) {
    auto status = itemStatus(*path);
    if (!status) return Failure{status.error()};
    linkItself = status->kind == ItemKind::SymbolicLink;
  }
  return AttributePlace{*path, linkItself};
}

Result<std::vector<std::string>> LinuxStore::attributeNames(const Item& item, LinkMode mode) {
  auto place = attributePlace(item, mode);
  if (!place) return Failure{place.error()};
  auto linuxNames = xattr::list(place->path, mode);
  if (!linuxNames) {
    if (errno == ENOTSUP) return std::vector<std::string>{};  // a volume without attributes has none
    return Failure::fromErrno();
  }
  const std::string_view prefix = place->linkItself ? kPrivateLinkAttributePrefix : kClientAttributePrefix;
  const Item at = Item::atPath(place->path);
  std::vector<std::string> names;
  for (const std::string& linuxName : *linuxNames) {
    std::string name;
    if (place->linkItself && linuxName == kPrivateFinderInfoAttribute)
      name = kFinderInfoName;
    else if (startsWith(linuxName, prefix))
      name = linuxName.substr(prefix.size());
    else
      continue;
    // Finder info of zeros, or of a length the client cannot have, is no Finder info.
    if (name == kFinderInfoName && !attribute(at, name, mode)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

Result<Bytes> LinuxStore::attribute(const Item& item, const std::string& name, LinkMode mode) {
  if (nameHoldsNul(name)) return Failure{kDarwinEINVAL};
  auto place = attributePlace(item, mode);
  if (!place) return Failure{place.error()};
  const Item at = Item::atPath(place->path);
  if (name == kFinderInfoName) {
    auto m = metadata(at, mode);
    if (!m) return Failure{m.error()};
    if (!m->finderInfo || *m->finderInfo == FinderInfo{}) return Failure{kDarwinENOATTR};
    return Bytes(m->finderInfo->begin(), m->finderInfo->end());
  }
  if (place->servesForkByValue(name)) {
    auto fork = resourceForkValue(at, mode);
    if (!fork) return Failure{fork.error()};
    if (!*fork) return Failure{kDarwinENOATTR};
    return std::move(**fork);
  }
  auto value = xattr::getWhole(place->path, place->linuxName(name).c_str(), mode);
  if (!value) return Failure::fromErrno();
  return std::move(*value);
}

Status LinuxStore::setAttribute(const Item& item, const std::string& name, const Bytes& value, LinkMode mode) {
  if (nameHoldsNul(name)) return Failure{kDarwinEINVAL};
  auto place = attributePlace(item, mode);
  if (!place) return Failure{place.error()};
  const Item at = Item::atPath(place->path);
  if (name == kFinderInfoName) {
    if (value.size() != sizeof(FinderInfo)) return Failure{kDarwinERANGE};
    FinderInfo info;
    std::memcpy(info.data(), value.data(), info.size());
    return setFinderInfo(at, info, mode);
  }
  if (place->servesForkByValue(name)) return setResourceForkValue(at, value, mode);
  if (xattr::set(place->path, place->linuxName(name).c_str(), value, mode) != 0) return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::removeAttribute(const Item& item, const std::string& name, LinkMode mode) {
  if (nameHoldsNul(name)) return Failure{kDarwinEINVAL};
  auto place = attributePlace(item, mode);
  if (!place) return Failure{place.error()};
  const Item at = Item::atPath(place->path);
  if (name == kFinderInfoName) {
    if (auto present = attribute(at, name, mode); !present) return Failure{present.error()};
    return setFinderInfo(at, FinderInfo{}, mode);
  }
  if (place->servesForkByValue(name)) return removeResourceForkValue(at, mode);
  const std::string linuxName = place->linuxName(name);
  if (xattr::removeRaw(place->path, linuxName.c_str(), mode) != 0) return Failure::fromErrno();
  return Done{};
}

// The resource fork: the attribute while it fits there, the overflow store beyond.
namespace {

// The item whose fork is meant: the path itself, or what a final link leads to (the
// overflow store names items by handle, which never follows a link).
std::string forkHolder(const std::string& path, LinkMode mode) {
  if (mode == LinkMode::Link) return path;
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// A value the volume refuses for its size, not for being full, or an attribute the volume
// cannot hold at all (no user attributes there): the overflow store keeps the fork.
bool forkGoesToOverflow(int error) { return error == E2BIG || error == ENOSPC || error == ERANGE || error == ENOTSUP; }

int removeForkAttribute(const std::string& path, LinkMode mode) {
  return xattr::removeRaw(path, kResourceForkAttribute, mode);
}

}  // namespace

Result<std::optional<Bytes>> LinuxStore::resourceForkValue(const Item& item, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  auto value = xattr::getWhole(*path, kResourceForkAttribute, mode);
  if (value) return std::optional<Bytes>(std::move(*value));
  if (errno != ENODATA && errno != ENOTSUP) return Failure::fromErrno();
  const std::string holder = forkHolder(*path, mode);
  if (!overflow::isMarked(holder)) return std::optional<Bytes>();
  auto kept = overflow::read(holder);
  if (!kept) return Failure::fromErrno();
  return std::optional<Bytes>(std::move(*kept));
}

Status LinuxStore::setResourceForkValue(const Item& item, const Bytes& value, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  const std::string holder = forkHolder(*path, mode);
  if (xattr::set(*path, kResourceForkAttribute, value, mode) == 0) {
    if (!overflow::remove(holder)) return Failure::fromErrno();
    return Done{};
  }
  if (!forkGoesToOverflow(errno)) return Failure::fromErrno();
  // Written to the store before the attribute goes: a failure leaves the old fork.
  if (!overflow::write(holder, value)) return Failure::fromErrno();
  if (removeForkAttribute(*path, mode) != 0 && errno != ENODATA && errno != ENOTSUP) return Failure::fromErrno();
  return Done{};
}

Status LinuxStore::removeResourceForkValue(const Item& item, LinkMode mode) {
  auto path = pathOf(item);
  if (!path) return Failure{path.error()};
  const std::string holder = forkHolder(*path, mode);
  const bool kept = overflow::isMarked(holder);
  if (kept && !overflow::remove(holder)) return Failure::fromErrno();
  if (removeForkAttribute(*path, mode) != 0 && !(kept && (errno == ENODATA || errno == ENOTSUP)))
    return Failure::fromErrno();
  return Done{};
}

}  // namespace ha::macfs
