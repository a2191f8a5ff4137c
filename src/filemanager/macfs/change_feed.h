#pragma once
// The per-volume change feed: one fanotify group for each mounted file system that has a
// subscriber, marking the whole file system (creations, deletions, moves, writes and
// attribute changes, of folders too), read by a thread of its own. The reader resolves each
// folder handle of a batch once, through the root of the subscriber's mount opened for that
// batch, and hands each subscriber the paths beneath its folder. The feed keeps no
// descriptor on the volume between batches, so the volume unmounts freely; it starts with its
// first subscriber and stops with its last.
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

  // Feeds running now (one per file system).
  size_t runningFeeds() const;

 private:
  struct Feed;
  struct SubscriptionImpl;
  void unsubscribe(uint64_t volume, uint64_t id);

  mutable std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<Feed>> feeds_;  // by the volume's device (mountinfo)
  uint64_t nextId_ = 0;
};

}  // namespace ha::macfs
