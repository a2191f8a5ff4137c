#pragma once
// A tree mirrored through the agent as a sync client does it: each folder of the source and
// of the destination collected in one request (10682, with ACL texts and attributes), the
// two listings compared entry by entry, and what differs sent item by item: a new or changed
// file or link copied with copy parameters (1175, the destination's old item removed first
// with 1033), a new folder made (132091), a hard link's later names linked to the first
// (1030), an item only the destination has removed (1033), an item whose metadata alone
// changed given the source's collected information (1178), and every folder that gained or
// lost an entry, or whose own metadata changed, given its source's information after its
// contents (1178), so that its dates end as the source's.
// The requests go out on one connection or on several that joined the first one's session
// pool ("adpT", "Tadp"), each connection served by a thread of its own that takes the next
// request ready; a folder's 1178 waits for every request into it. Each request's time is
// summed by code, to show where a mirror's time goes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_session_fixture.h"
#include "filemanager/macfs/native_records.h"

namespace ha::bench {

class MirrorClient {
 public:
  // `connections` logged in to the agent on `port`, all but the first joined to its pool.
  MirrorClient(uint16_t port, size_t connections) {
    for (size_t i = 0; i < connections; ++i) {
      auto c = std::make_unique<ha::test::ProtocolClient>();
      if (!ha::test::logIn(*c, port)) return;
      // Records in this machine's order and width, inode numbers 64 bits wide.
      for (auto [code, value] : {std::pair{1164, 1}, std::pair{11641, 64}, std::pair{11642, 64}})
        if (!c->call(ha::test::agentRequest(FourCC(code), Value(int32_t(value))))) return;
      if (i > 0) {
        auto joined = c->call(ha::test::agentRequest(FourCC("Tadp"), Value(poolIdentifier_)));
        if (!joined || !joined->value || !joined->value->boolValue()) return;
      } else {
        auto id = c->call(ha::test::agentRequest(FourCC("adpT")));
        if (!id || !id->value || !id->value->isString()) return;
        poolIdentifier_ = id->value->stringValue();
      }
      connections_.push_back(std::move(c));
    }
    ready_ = true;
  }
  bool ready() const { return ready_; }

  struct CodeTime {
    uint64_t requests = 0;
    double seconds = 0;
  };
  struct Outcome {
    bool ok = true;
    std::vector<std::string> failures;  // the first few
    std::map<uint32_t, CodeTime> byCode;
  };

  // `destination` made the mirror of `source` (both folders; `destination` may be missing).
  Outcome mirror(const std::string& source, const std::string& destination) {
    outcome_ = {};
    links_.clear();
    auto top = collectOne(*connections_[0], source);
    if (!top.isDictionary()) {
      fail("collect " + source);
      return outcome_;
    }
    const Value there = collectOne(*connections_[0], destination);
    const bool exists = there.isDictionary();
    if (!exists) {
      const auto slash = destination.rfind('/');
      if (!createFolder(*connections_[0], top, destination.substr(0, slash), destination.substr(slash + 1))) return outcome_;
    }
    schedule([this, source, destination, top, exists, there](ha::test::ProtocolClient& c) {
      syncFolder(c, source, destination, top, exists, !exists || !sameMetadata(top, there));
    });
    runQueue();
    return outcome_;
  }

 private:
  // Collected with ACL texts (0x10) and attributes (0x20), without file references (0x8000000)
  // or the package flag (0x10000000): the client works by path.
  static constexpr uint32_t kCollect = 0x10 | 0x20 | 0x8000000 | 0x10000000;
  // Applied: attributes, ACL text, BSD flags, owner and group, no empty Finder information.
  static constexpr uint32_t kApply = 0x1 | 0x2 | 0x20 | 0x40 | 0x80000000u;
  static constexpr int64_t kDateTolerance = 1;  // in 1/65536 s, the record's resolution

  struct Folder {
    std::string destination;
    Value info;  // the source folder's collected information
    std::atomic<bool> apply = false;
    size_t pending = 1;  // requests into the folder not yet answered, and its own listing
  };

  // The first name of a hard-linked file seen in this mirror, and who waits for it.
  struct LinkGroup {
    std::string destination;
    bool done = false, copied = false;
    uint64_t destinationInode = 0;
    std::vector<std::function<void(ha::test::ProtocolClient&)>> waiting;
  };

  std::optional<ha::test::ProtocolReply> call(ha::test::ProtocolClient& c, uint32_t code, Value arguments) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = c.call(ha::test::agentRequest(FourCC(code), std::move(arguments)), 600);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(mutex_);
    auto& t = outcome_.byCode[code];
    ++t.requests;
    t.seconds += seconds;
    return reply;
  }
  static Value args(std::initializer_list<Value> values) {
    Value::Dictionary d;
    int i = 0;
    for (const auto& v : values) d[std::to_string(i++)] = v;
    return Value::dictionary(d);
  }
  void fail(const std::string& what) {
    std::lock_guard lock(mutex_);
    outcome_.ok = false;
    if (outcome_.failures.size() < 10) outcome_.failures.push_back(what);
  }

  Value collectOne(ha::test::ProtocolClient& c, const std::string& path) {
    auto reply = call(c, 10691, args({Value(path), Value::integer(kCollect, NumType::Int)}));
    return reply && reply->value && reply->header.errCode == 0 ? *reply->value : Value();
  }
  std::map<std::string, Value> collectContents(ha::test::ProtocolClient& c, const std::string& folder) {
    std::map<std::string, Value> byName;
    auto reply = call(c, 10682, args({Value(folder), Value::integer(kCollect, NumType::Int)}));
    if (!reply || !reply->value || !reply->value->isArray()) {
      fail("collect contents of " + folder);
      return byName;
    }
    for (const Value& entry : reply->value->arrayValue())
      if (const Value* name = entry.find("n")) byName.emplace(name->stringValue(), entry);
    return byName;
  }

  static StructStat statOf(const Value& info) {
    StructStat s{};
    if (const Value* v = info.find("s"); v && v->dataValue().size() == sizeof s) std::memcpy(&s, v->dataValue().data(), sizeof s);
    return s;
  }
  static FSCatalogInfo catalogOf(const Value& info) {
    FSCatalogInfo c{};
    if (const Value* v = info.find("c"); v && v->dataValue().size() == sizeof c) std::memcpy(&c, v->dataValue().data(), sizeof c);
    return c;
  }
  static int64_t ticks(const UTCDateTime& d) {
    return int64_t(((uint64_t(d.highSeconds) << 32) | d.lowSeconds) << 16 | d.fraction);
  }
  static std::string described(const Value& info, const char* key) {
    const Value* v = info.find(key);
    return v ? v->describe() : std::string();
  }
  static bool isFolder(const StructStat& s) { return (s.st_mode & 0170000) == 0040000; }
  static bool isFile(const StructStat& s) { return (s.st_mode & 0170000) == 0100000; }
  // The data (or a link's target) is the same as far as the listing shows: kind, size and
  // content modification date.
  static bool sameData(const Value& a, const Value& b) {
    const StructStat sa = statOf(a), sb = statOf(b);
    return (sa.st_mode & 0170000) == (sb.st_mode & 0170000) && (isFolder(sa) || sa.st_size == sb.st_size) &&
           std::llabs(ticks(catalogOf(a).contentModDate) - ticks(catalogOf(b).contentModDate)) <= kDateTolerance;
  }
  static bool sameMetadata(const Value& a, const Value& b) {
    const StructStat sa = statOf(a), sb = statOf(b);
    return sa.st_mode == sb.st_mode && sa.st_uid == sb.st_uid && sa.st_gid == sb.st_gid && sa.st_flags == sb.st_flags &&
           std::llabs(ticks(catalogOf(a).contentModDate) - ticks(catalogOf(b).contentModDate)) <= kDateTolerance &&
           described(a, "es") == described(b, "es") && described(a, "as") == described(b, "as");
  }

  bool createFolder(ha::test::ProtocolClient& c, const Value& info, const std::string& parent, const std::string& name) {
    const Value* record = info.find("c");
    auto reply = call(c, 132091,
                      args({Value(name), Value(parent), record ? *record : Value(Bytes(sizeof(FSCatalogInfo))),
                            Value::integer(0, NumType::Int), Value::integer(0x1F000000, NumType::Int)}));
    const Value* code = reply && reply->value ? reply->value->find("0") : nullptr;
    if (!code || code->intValue() != 0) {
      fail("create folder " + parent + "/" + name);
      return false;
    }
    return true;
  }
  bool remove(ha::test::ProtocolClient& c, const std::string& path) {
    auto reply = call(c, 1033, Value(path));
    if (!reply || !reply->value || !reply->value->boolValue()) {
      fail("remove " + path);
      return false;
    }
    return true;
  }
  bool copy(ha::test::ProtocolClient& c, const std::string& from, const std::string& folder, const std::string& name) {
    const Value options = Value::dictionary({{"E", Value::boolean(true)}, {"M", Value::boolean(true)}});
    auto reply = call(c, 1175, args({Value(from), Value(folder), Value(name), options}));
    const Value* result = reply && reply->value ? reply->value->find("8") : nullptr;
    if (!result || result->intValue() != 0) {
      fail("copy " + from + ": " + (reply && reply->value ? reply->value->describe() : "no reply"));
      return false;
    }
    return true;
  }
  bool link(ha::test::ProtocolClient& c, const std::string& existing, const std::string& path) {
    auto reply = call(c, 1030, args({Value(existing), Value(path)}));
    if (!reply || !reply->value || !reply->value->boolValue()) {
      fail("link " + path);
      return false;
    }
    return true;
  }
  bool apply(ha::test::ProtocolClient& c, Value info, const std::string& path) {
    info.set("fp", Value(path));
    auto reply = call(c, 1178, args({info, Value::integer(int32_t(kApply), NumType::Int), Value::boolean(false)}));
    const Value* code = reply && reply->value ? reply->value->find("0") : nullptr;
    if (!code || code->intValue() != 0) {
      fail("apply " + path + ": " + (reply && reply->value ? reply->value->describe() : "no reply"));
      return false;
    }
    return true;
  }

  // One folder: both listings compared, the requests for its entries queued, its own
  // information applied once they have all been answered.
  void syncFolder(ha::test::ProtocolClient& c, const std::string& source, const std::string& destination,
                  const Value& info, bool destinationExists, bool applyItself) {
    auto folder = std::make_shared<Folder>();
    folder->destination = destination;
    folder->info = info;
    folder->apply = applyItself || !destinationExists;
    const auto from = collectContents(c, source);
    const auto to = destinationExists ? collectContents(c, destination) : std::map<std::string, Value>{};
    for (const auto& [name, there] : to)
      if (!from.count(name)) {
        folder->apply = true;
        request(folder, [this, path = destination + "/" + name](ha::test::ProtocolClient& c) { remove(c, path); });
      }
    for (const auto& [name, entry] : from) {
      const std::string sourcePath = source + "/" + name, path = destination + "/" + name;
      const auto it = to.find(name);
      const Value* existing = it == to.end() ? nullptr : &it->second;
      const StructStat s = statOf(entry);
      if (isFolder(s)) {
        bool exists = existing && isFolder(statOf(*existing));
        if (existing && !exists) {
          folder->apply = true;
          if (!remove(c, path)) continue;
        }
        if (!exists) {
          folder->apply = true;
          if (!createFolder(c, entry, destination, name)) continue;
        }
        const bool applyChild = !exists || !sameMetadata(entry, *existing);
        schedule([this, sourcePath, path, entry, exists, applyChild](ha::test::ProtocolClient& c) {
          syncFolder(c, sourcePath, path, entry, exists, applyChild);
        });
      } else if (isFile(s) && s.st_nlink > 1) {
        syncHardLink(folder, s.st_ino, sourcePath, destination, name, entry, existing);
      } else if (!existing || !sameData(entry, *existing)) {
        folder->apply = true;
        request(folder, [this, sourcePath, destination, name, replace = existing != nullptr](ha::test::ProtocolClient& c) {
          if (!replace || remove(c, destination + "/" + name)) copy(c, sourcePath, destination, name);
        });
      } else if (!sameMetadata(entry, *existing)) {
        request(folder, [this, entry, path](ha::test::ProtocolClient& c) { apply(c, entry, path); });
      }
    }
    answered(folder);
  }

  // A file with more than one name: the first name met is mirrored as a file, the others
  // are linked to it once it is done (unless they already are).
  void syncHardLink(const std::shared_ptr<Folder>& folder, uint64_t inode, const std::string& sourcePath,
                    const std::string& destination, const std::string& name, const Value& entry, const Value* existing) {
    const std::string path = destination + "/" + name;
    std::unique_lock lock(mutex_);
    auto [group, first] = links_.try_emplace(inode);
    if (first) {
      group->second.destination = path;
      lock.unlock();
      const bool copyIt = !existing || !sameData(entry, *existing);
      const bool applyIt = !copyIt && !sameMetadata(entry, *existing);
      if (copyIt) folder->apply = true;
      const uint64_t destinationInode = existing ? statOf(*existing).st_ino : 0;
      request(folder, [this, inode, sourcePath, destination, name, entry, path, copyIt, applyIt, destinationInode,
                       replace = existing != nullptr](ha::test::ProtocolClient& c) {
        if (copyIt) {
          if (!replace || remove(c, path)) copy(c, sourcePath, destination, name);
        } else if (applyIt) {
          apply(c, entry, path);
        }
        std::vector<std::function<void(ha::test::ProtocolClient&)>> waiting;
        {
          std::lock_guard lock(mutex_);
          LinkGroup& g = links_[inode];
          g.done = true;
          g.copied = copyIt;
          g.destinationInode = destinationInode;
          waiting.swap(g.waiting);
        }
        for (auto& w : waiting) schedule(std::move(w));
      });
      return;
    }
    ++folder->pending;
    const uint64_t existingInode = existing ? statOf(*existing).st_ino : 0;
    auto linkIt = [this, folder, inode, path, existingInode](ha::test::ProtocolClient& c) {
      std::string firstName;
      bool linked;
      {
        std::lock_guard lock(mutex_);
        const LinkGroup& g = links_[inode];
        firstName = g.destination;
        linked = existingInode != 0 && !g.copied && existingInode == g.destinationInode;
      }
      if (!linked) {
        folder->apply = true;
        if (existingInode == 0 || remove(c, path)) link(c, firstName, path);
      }
      answered(folder);
    };
    if (group->second.done) {
      lock.unlock();
      schedule(std::move(linkIt));
    } else {
      group->second.waiting.push_back(std::move(linkIt));
    }
  }

  // `work` queued as a request into `folder`.
  void request(const std::shared_ptr<Folder>& folder, std::function<void(ha::test::ProtocolClient&)> work) {
    {
      std::lock_guard lock(mutex_);
      ++folder->pending;
    }
    schedule([this, folder, work = std::move(work)](ha::test::ProtocolClient& c) {
      work(c);
      answered(folder);
    });
  }
  void answered(const std::shared_ptr<Folder>& folder) {
    {
      std::lock_guard lock(mutex_);
      if (--folder->pending > 0) return;
    }
    if (folder->apply)
      schedule([this, folder](ha::test::ProtocolClient& c) { apply(c, folder->info, folder->destination); });
  }

  void schedule(std::function<void(ha::test::ProtocolClient&)> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
      ++outstanding_;
    }
    ready_cv_.notify_one();
  }
  // Every connection's thread takes the next request until nothing is queued or running.
  void runQueue() {
    std::vector<std::thread> threads;
    for (auto& c : connections_)
      threads.emplace_back([this, &client = *c] {
        for (;;) {
          std::function<void(ha::test::ProtocolClient&)> work;
          {
            std::unique_lock lock(mutex_);
            ready_cv_.wait(lock, [&] { return !queue_.empty() || outstanding_ == 0; });
            if (queue_.empty()) return;
            work = std::move(queue_.front());
            queue_.pop_front();
          }
          work(client);
          std::lock_guard lock(mutex_);
          if (--outstanding_ == 0) ready_cv_.notify_all();
        }
      });
    for (auto& t : threads) t.join();
  }

  std::vector<std::unique_ptr<ha::test::ProtocolClient>> connections_;
  std::string poolIdentifier_;
  bool ready_ = false;
  std::mutex mutex_;  // guards everything below, and each Folder's pending count
  std::condition_variable ready_cv_;
  std::deque<std::function<void(ha::test::ProtocolClient&)>> queue_;
  size_t outstanding_ = 0;
  std::map<uint64_t, LinkGroup> links_;
  Outcome outcome_;
};

}  // namespace ha::bench
