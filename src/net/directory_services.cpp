/*
 * Answers user and group queries from the passwd and group files or from the name service switch,
 * with both turned into the same attribute lists. A query first opens its node, then asks the
 * source for records and shapes them into a value; a node that does not open ends it with an empty
 * container. The open node is kept between queries. It and the kept node list have no lock, so one
 * object is to be used by one thread at a time, while the process-wide enumerations have a mutex
 * of their own.
 */
#include "net/directory_services.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include "platform/system_paths.h"

namespace ha {
namespace {

// setpwent/getpwent_r/endpwent walk one enumeration per process.
std::mutex& nssEnumerationMutex() {
  static std::mutex m;  // static: the enumeration is the C library's, one per process
  return m;
}

// IDs become decimal text here, so records from the files and from the name service switch look
// the same to the queries.
DirectoryRecord userRecord(std::string name, unsigned uid, unsigned gid) {
  return {{std::string(kDSAttrRecordName), {std::move(name)}},
          {std::string(kDSAttrUniqueID), {std::to_string(uid)}},
          {std::string(kDSAttrPrimaryGroupID), {std::to_string(gid)}}};
}

DirectoryRecord groupRecord(std::string name, unsigned gid) {
  return {{std::string(kDSAttrRecordName), {std::move(name)}},
          {std::string(kDSAttrPrimaryGroupID), {std::to_string(gid)}}};
}

// Empty fields are kept, so positions stay fixed: "a::3" gives "a", "" and "3". The views point
// into the line and hold only until it changes.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t colon = line.find(':', start);
    fields.push_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) return fields;
    start = colon + 1;
  }
}

std::optional<unsigned> parseID(std::string_view text) {
  // Ten digits are enough for the largest 32-bit ID and keep the sum below from overflowing a
  // 64-bit long; the range test then refuses values such as 4294967296.
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 0xFFFFFFFFul) return std::nullopt;
  return unsigned(v);
}

// passwd: name:password:uid:gid:gecos:home:shell; group: name:password:gid:members.
// Comments, blank lines, NIS inclusion lines ("+", "-") and malformed lines are skipped.
std::vector<DirectoryRecord> readAccountFile(const std::string& path, bool users,
                                             std::optional<std::string_view> name) {
  std::vector<DirectoryRecord> out;
  // A file that cannot be opened fails the first getline, so the result is empty, just as for a
  // file without entries.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    auto f = splitFields(line);
    // A group without members still has four fields, since the text behind its last colon counts
    // as an empty one: "staff:x:50:".
    if (f.size() < (users ? 7u : 4u) || f[0].empty()) continue;
    if (name && f[0] != *name) continue;
    auto id = parseID(f[2]);
    if (!id) continue;
    if (users) {
      auto gid = parseID(f[3]);
      if (!gid) continue;
      out.push_back(userRecord(std::string(f[0]), *id, *gid));
    } else {
      out.push_back(groupRecord(std::string(f[0]), *id));
    }
  }
  return out;
}

// Walks one enumeration of the name service switch (setpwent/getpwent_r/endpwent or the
// group ones), growing the buffer for long entries.
template <class Entry, class Next, class Make>
std::vector<DirectoryRecord> enumerateNSS(void (*open)(), Next next, void (*close)(),
                                          std::optional<std::string_view> name, Make make) {
  std::vector<DirectoryRecord> out;
  // Held from open to close: a second walk in between would move or rewind the position this one
  // reads from.
  std::lock_guard lock(nssEnumerationMutex());
  std::vector<char> buf(16384);
  Entry entry{};
  Entry* result = nullptr;
  open();
  for (;;) {
    int rc = next(&entry, buf.data(), buf.size(), &result);
    // The buffer doubles from 16 KiB up to 1 MiB and the entry is asked for again. An entry too
    // long even for 1 MiB falls through to the break and ends the walk.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // The end of the enumeration and an error leave by the same way, and the records gathered so
    // far are returned in both cases.
    if (rc != 0 || result == nullptr) break;
    // The entry's strings lie in the buffer that the next call overwrites, so make has to copy
    // them into the record now.
    if (auto record = make(entry, name)) out.push_back(std::move(*record));
  }
  close();
  return out;
}

// A name only filters the full walk and is not looked up directly. The cost therefore grows with
// the number of accounts, and several entries of the same name all come back.
std::vector<DirectoryRecord> nssUsers(std::optional<std::string_view> name) {
  return enumerateNSS<passwd>(
      setpwent, getpwent_r, endpwent, name,
      [](const passwd& pw, std::optional<std::string_view> n) -> std::optional<DirectoryRecord> {
        if (n && *n != pw.pw_name) return std::nullopt;
        return userRecord(pw.pw_name, pw.pw_uid, pw.pw_gid);
      });
}

std::vector<DirectoryRecord> nssGroups(std::optional<std::string_view> name) {
  return enumerateNSS<group>(setgrent, getgrent_r, endgrent, name,
                             [](const group& gr, std::optional<std::string_view> n) -> std::optional<DirectoryRecord> {
                               if (n && *n != gr.gr_name) return std::nullopt;
                               return groupRecord(gr.gr_name, gr.gr_gid);
                             });
}

// Gives the first attribute of the type, or null. The pointer leads into the record and must not
// outlive it.
const DirectoryAttribute* findAttribute(const DirectoryRecord& record, std::string_view type) {
  for (const auto& a : record)
    if (a.type == type) return &a;
  return nullptr;
}

}  // namespace

SystemDirectorySource::SystemDirectorySource(AccountFiles files) : files_(std::move(files)) {}

std::vector<std::string> SystemDirectorySource::nodeNames() {
  return {std::string(kDSLocalNode), std::string(kDSSearchNode)};
}

bool SystemDirectorySource::hasNode(std::string_view node) { return node == kDSLocalNode || node == kDSSearchNode; }

std::vector<DirectoryRecord> SystemDirectorySource::records(std::string_view node, std::string_view recordType,
                                                            std::optional<std::string_view> name) {
  bool users = recordType == kDSRecTypeUsers;
  // Unknown types end here, before the node is looked at, so below this line "not users" means
  // groups.
  if (!users && recordType != kDSRecTypeGroups) return {};
  if (node == kDSLocalNode) {
    if (users)
      return readAccountFile(files_.passwdPath.empty() ? SystemPaths::get(SystemPath::PasswdFile) : files_.passwdPath,
                             true, name);
    return readAccountFile(files_.groupPath.empty() ? SystemPaths::get(SystemPath::GroupFile) : files_.groupPath, false,
                           name);
  }
  if (node == kDSSearchNode) return users ? nssUsers(name) : nssGroups(name);
  return {};
}

}  // namespace ha

using namespace ha;

VLNDirectoryServices::VLNDirectoryServices() : VLNDirectoryServices(std::make_shared<SystemDirectorySource>()) {}

VLNDirectoryServices::VLNDirectoryServices(std::shared_ptr<DirectorySource> source) : source_(std::move(source)) {}

VLNDirectoryServices::~VLNDirectoryServices() = default;

const std::vector<std::string>& VLNDirectoryServices::getNodes() {
  // The optional tells "not asked yet" from an empty list, so a source without nodes is not asked
  // again either.
  if (!nodes_) nodes_ = source_->nodeNames();
  return *nodes_;
}

bool VLNDirectoryServices::openNode(std::string_view node) {
  if (nodeName_ && *nodeName_ == node) return true;
  // Closed before the source is asked, so a failed open leaves no node open rather than the
  // earlier one, and a later query cannot run on the wrong node by mistake.
  nodeName_.reset();
  if (!source_->hasNode(node)) return false;
  nodeName_ = std::string(node);
  return true;
}

bool VLNDirectoryServices::openNodeOrDefault(std::optional<std::string_view> node) {
  return openNode(node ? *node : kDSLocalNode);
}

Value VLNDirectoryServices::getRecord(std::string_view name, std::string_view recordType,
                                      std::optional<std::string_view> node) {
  static constexpr std::string_view kRead[] = {
      kDSAttrRecordName, kDSAttrNativeGeneratedUID, kDSAttrNativeUIDNumber, kDSAttrNativeGIDNumber,
      kDSAttrUniqueID,   kDSAttrPrimaryGroupID,     kDSAttrGeneratedUID};
  Value out = Value::dictionary();
  if (!openNodeOrDefault(node)) return out;
  // The node name is set whenever the open succeeded, which makes the dereference valid here and
  // in the two queries below.
  auto found = source_->records(*nodeName_, recordType, name);
  if (found.empty()) return out;
  // When several records share the name, the first in the source's order is the answer.
  for (const auto& attribute : found.front()) {
    bool asked = false;
    for (auto t : kRead) asked = asked || attribute.type == t;
    if (!asked || attribute.values.empty()) continue;
    // The shape follows the count: a lone value "501" is stored as that text, while "a" and "b"
    // become an array. Callers have to be ready for both.
    if (attribute.values.size() == 1) {
      out.set(attribute.type, Value(attribute.values.front()));
    } else {
      Value::Array texts;
      for (const auto& v : attribute.values) texts.emplace_back(v);
      out.set(attribute.type, Value(std::move(texts)));
    }
  }
  return out;
}

Value VLNDirectoryServices::getRecordsOfType(std::string_view recordType, std::optional<std::string_view> node) {
  Value out = Value::array();
  if (!openNodeOrDefault(node)) return out;
  for (const auto& record : source_->records(*nodeName_, recordType, std::nullopt)) {
    const auto* n = findAttribute(record, kDSAttrRecordName);
    if (n && !n->values.empty()) out.push(Value(n->values.front()));
  }
  return out;
}

Value VLNDirectoryServices::getRecordsOfTypeWithAttributes(std::string_view recordType, std::string_view attributes,
                                                           std::optional<std::string_view> node) {
  std::vector<std::string_view> asked;
  // Empty parts are dropped: "a,,b" asks for "a" and "b", and an empty text asks for nothing.
  // Spaces are not trimmed, so "a, b" asks for " b" with its space.
  for (size_t start = 0; start <= attributes.size();) {
    size_t comma = attributes.find(',', start);
    if (comma == std::string_view::npos) comma = attributes.size();
    if (comma > start) asked.push_back(attributes.substr(start, comma - start));
    start = comma + 1;
  }
  Value out = Value::array();
  if (!openNodeOrDefault(node)) return out;
  for (const auto& record : source_->records(*nodeName_, recordType, std::nullopt)) {
    Value entry = Value::dictionary();
    for (auto type : asked) {
      const auto* a = findAttribute(record, type);
      if (a && !a->values.empty()) entry.set(type, Value(a->values.front()));
    }
    // Added even when it stayed empty, so the array has one entry per record in the source's
    // order, unlike getRecordsOfType, which leaves records out.
    out.push(std::move(entry));
  }
  return out;
}
