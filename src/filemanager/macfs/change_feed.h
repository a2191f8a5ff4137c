#pragma once
// The change feed of the process's deep watches: one fanotify group marking the whole file
// system of every subscriber (creations, deletions, moves, writes and attribute changes, of
// folders too; fanotify groups are few for the whole system), read by a thread of its own.
// The reader resolves each folder handle of a batch once per mount, through the root of the
// subscriber's mount opened for that batch, and hands each subscriber the paths beneath its
// folder on its file system. The feed keeps no descriptor on a volume between batches, so the
// volume unmounts freely; it starts with its first subscriber and stops with its last (a file
// system whose subscribers all left stays marked until then).
//
// It needs CAP_SYS_ADMIN and a kernel that reports folder handles with names; without them
// subscribe() answers none and the caller watches the folders itself.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ha::macfs {

class ChangeFeeds {
 public:
  // Called on a reader thread, without any lock of the feed: the changed path and the
  // fanotify mask of the event; an empty path when the kernel dropped events.
  using Callback = std::function<void(const std::string& path, uint64_t mask)>;

  class Subscription {
   public:
    virtual ~Subscription() = default;
  };

  // The process's feeds.
  static ChangeFeeds& shared();
  ChangeFeeds();
  ~ChangeFeeds();
  ChangeFeeds(const ChangeFeeds&) = delete;
  ChangeFeeds& operator=(const ChangeFeeds&) = delete;

  // Reports every change strictly beneath the folder at `folder` (whole components: "/a"
  // takes "/a/x", never "/ab"). None when no feed can serve the folder's file system. The
  // callback may still run once while the subscription is being destroyed.
  std::unique_ptr<Subscription> subscribe(const std::string& folder, Callback callback);

 private:
  struct Feed;
  struct SubscriptionImpl;
  void unsubscribe(uint64_t volume, uint64_t id);

  mutable std::mutex mutex_;
  std::shared_ptr<Feed> feed_;  // while there are subscribers
  uint64_t nextId_ = 0;
};

}  // namespace ha::macfs
