// labels: unit
#include "filemanager/core/file_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/darwin_errno.h"
#include "filemanager/core/error_codes.h"
#include "filemanager/observers/file_system_observer.h"
#include "filemanager/tasks/discrete_task_dispatcher.h"
#include "support/wait_until.h"

using namespace ha;

namespace {

// A copy draws its number from the same sequence as create(), so c follows b just as b follows a.
// The exact steps of one hold only while nothing else in the process makes a manager between these
// calls.
TEST(FileManagerInstances, NumberedInCreationOrderAndCopiesGetTheNext) {
  auto a = VLFileManager::create();
  auto b = VLFileManager::create();
  EXPECT_EQ(b->instanceID(), a->instanceID() + 1);
  auto c = b->copy();
  EXPECT_EQ(c->instanceID(), b->instanceID() + 1);
}

TEST(FileManagerInstances, SharedInstanceIsConnectedWithItsDiscreteTasks) {
  auto shared = VLFileManager::sharedFileManager();
  EXPECT_EQ(shared, VLFileManager::sharedFileManager());
  EXPECT_TRUE(shared->isConnected());
  auto session = VLFileManager::create();
  EXPECT_FALSE(session->isConnected());
  struct Case {
    Capability flag;
    bool shared;
  };
  // The expected column speaks for the shared manager only; the fresh one must deny all seven
  // flags. The four true rows are the same tasks that supportedDiscreteTasks() lists in a later
  // test, so a task added there needs its row changed here too.
  for (auto [flag, expected] :
       {Case{Capability::supportsDeleteDiscreteTask, true}, Case{Capability::supportsLoadDiscreteTask, true},
        Case{Capability::supportsSaveDiscreteTask, true}, Case{Capability::supportsAggregateDiscreteTask, true},
        Case{Capability::supportsCopyDiscreteTask, false}, Case{Capability::supportsZipDiscreteTask, false},
        Case{Capability::supportsUnZipDiscreteTask, false}}) {
    EXPECT_EQ(shared->settings()->capability(flag), expected) << int(flag);
    EXPECT_FALSE(session->settings()->capability(flag)) << int(flag);
  }
}

TEST(FileManagerInstances, CapabilitiesTellWhatLinuxVolumesCanHold) {
  auto fm = VLFileManager::create();
  auto s = fm->settings();
  EXPECT_TRUE(s->capability(Capability::supportsDiskImageMounting));  // through the image tool
  EXPECT_FALSE(VLFileManager::canPreserveHFSCompression());
  // Compared with the constant and not with a literal, so the check holds for either value of it.
  EXPECT_EQ(s->capability(Capability::supportsFileSystemSnapshots), kSnapshotLayerAvailable);
  EXPECT_TRUE(s->capability(Capability::supportsNamedAttributes));
  EXPECT_FALSE(s->capability(Capability::wantsPreAllocatedForks));
  // The answer depends on the reported system version, so the expectation is worked out from the
  // same manager. The comparison is strict: version 0x10CF itself still gives false.
  EXPECT_EQ(s->capability(Capability::supportsAPFSOperations), fm->osVersion() > 0x10CF);
}

TEST(FileManagerInstances, TheInterleaveQueueIsMadeOnceAndDrainedWhenTheManagerEnds) {
  auto fm = VLFileManager::create();
  // The queue is used once more after the manager is gone, so this handle has to outlive it.
  auto queue = fm->interleaveOpQueue();
  EXPECT_EQ(queue, fm->interleaveOpQueue());
  EXPECT_EQ(queue->width(), 80u);
  // The block runs until the manager is being let go, so it can only have ended when the
  // manager's end returns if that end waited for it.
  std::weak_ptr<VLFileManager> manager = fm;
  // Tells that the block has really begun. Without waiting for it, the manager could end before
  // the block had started, and nothing would be learned about work in progress.
  std::promise<void> running;
  std::atomic<bool> ended{false};
  // The block sees the manager only through the weak pointer. If it held a strong one, the count
  // could not reach zero while it ran, and expired() would stay false until the wait gave up.
  queue->add([&] {
    running.set_value();
    EXPECT_TRUE(test::waitUntil([&] { return manager.expired(); }, 60));
    ended = true;
  });
  running.get_future().wait();
  // This drops the last strong reference. The weak pointer counts as expired before the destructor
  // has finished, which lets the block end while the destructor is still waiting for it.
  fm.reset();
  EXPECT_TRUE(ended) << "the manager's end did not wait for its queued block";
  queue->waitAll();  // the block uses this frame
}

TEST(FileManagerSettings, ClampsAndDefaults) {
  VLFileManager::Settings s;
  EXPECT_EQ(s.bulkRetrievalCount(), 16u);
  // A count of 100 leaves 16 in force, while 5, inside the range, is taken as given.
  s.setBulkRetrievalCount(100);
  EXPECT_EQ(s.bulkRetrievalCount(), 16u);
  s.setBulkRetrievalCount(5);
  EXPECT_EQ(s.bulkRetrievalCount(), 5u);
  EXPECT_EQ(s.maxCollectedEADataSize(), 0x40000000u);
  // Twice the limit of 0x40000000 leaves the limit in place; the smaller 4096 below is stored
  // unchanged.
  s.setMaxCollectedEADataSize(0x80000000ull);
  EXPECT_EQ(s.maxCollectedEADataSize(), 0x40000000u);
  s.setMaxCollectedEADataSize(4096);
  EXPECT_EQ(s.maxCollectedEADataSize(), 4096u);
  // Only the bits of 0x70 are kept: 0xFF & 0x70 = 0x70. Other bits are dropped silently, without
  // an error.
  s.setIOCacheFlags(0xFF);
  EXPECT_EQ(s.IOCacheFlags(), 0x70);
  EXPECT_EQ(s.optimalCopyBufferSize(), 0x100000u);
  s.setOptimalCopyBufferSize(4096);
  EXPECT_EQ(s.optimalCopyBufferSize(), 4096u);
  EXPECT_FALSE(s.autoCatalogMasks);
  // Setting the behaviors also switches autoCatalogMasks on, so the two settings are not
  // independent and the order in which a caller sets them can matter.
  s.setAltAPIBehaviors(3);
  EXPECT_TRUE(s.autoCatalogMasks);
  EXPECT_EQ(s.shortAsyncCompletionDelay, 4.0);
  EXPECT_EQ(s.longAsyncCompletionDelay, 10.0);
}

TEST(FileManagerSettings, ASnapshotStaysAsItWasWhileTheSettingsChange) {
  auto fm = VLFileManager::create();
  // A caller reading several values from one settings() result sees them all from the same moment.
  // A later update shows only to those who call settings() again.
  auto before = fm->settings();
  fm->updateSettings([](VLFileManager::Settings& s) {
    s.defaultUserPath = "/srv/share";
    s.setIOCacheFlags(0x10);
  });
  EXPECT_EQ(before->defaultUserPath, "");
  EXPECT_EQ(before->IOCacheFlags(), 0);
  EXPECT_EQ(fm->settings()->defaultUserPath, "/srv/share");
  EXPECT_EQ(fm->settings()->IOCacheFlags(), 0x10);
}

TEST(FileManagerSettings, TemporaryBlacklistHoldsEachPathOnce) {
  auto fm = VLFileManager::create();
  // Before the first path is added the answer is no list at all, not an empty list.
  EXPECT_FALSE(fm->temporaryVolumeBlacklist());
  fm->addToTemporaryVolumeBlacklist("/media/a");
  fm->addToTemporaryVolumeBlacklist("/media/b");
  // The repeated path is neither appended nor moved to the end: a, b, a gives a, b.
  fm->addToTemporaryVolumeBlacklist("/media/a");
  EXPECT_EQ(fm->temporaryVolumeBlacklist(), (std::vector<std::string>{"/media/a", "/media/b"}));
}

TEST(FileManagerSettings, CopyKeepsSettingsButNoRunningWork) {
  auto fm = VLFileManager::create();
  fm->updateSettings([](VLFileManager::Settings& s) {
    s.defaultUserPath = "/srv/share";
    s.ignoreResourceForks = true;
    s.shortAsyncCompletionDelay = 1.5;
    s.directoryServiceDomains = Value(Value::Array{Value("/Search")});
  });
  // The property and the observer belong to this one manager. They are set before copying so that
  // their absence in the copy means something.
  fm->setProperty(Value(1), "copy-state");
  fm->fileSystemObservers().put(std::make_shared<VLFFileSystemObserver>(""));
  auto c = fm->copy();
  EXPECT_EQ(c->defaultUserPath(), "/srv/share");
  EXPECT_TRUE(c->settings()->ignoreResourceForks);
  EXPECT_EQ(c->settings()->shortAsyncCompletionDelay, 1.5);
  EXPECT_EQ(c->settings()->directoryServiceDomains, fm->settings()->directoryServiceDomains);
  // Addresses are compared, not contents: both managers work on the very same store object, while
  // each has a task dispatcher of its own.
  EXPECT_EQ(&c->store(), &fm->store());
  EXPECT_TRUE(c->propertyForKey("copy-state").isNull());
  EXPECT_EQ(c->fileSystemObservers().size(), 0u);
  EXPECT_NE(c->taskDispatcher(), fm->taskDispatcher());
}

// Counts into an integer owned by the test, so that integer must outlive the manager holding the
// observer.
struct StopCounter : VLFFileSystemObserver {
  explicit StopCounter(int& n) : VLFFileSystemObserver(""), stops(n) {}
  void stop() override { ++stops; }
  int& stops;
};

TEST(FileManagerLife, DestructionStopsObserversAndWaitsForTasks) {
  int stops = 0;
  // Both results live outside the inner scope, because the observers and the task write to them
  // while the manager is ending and they are read afterwards.
  std::atomic<bool> taskDone{false};
  {
    auto fm = VLFileManager::create();
    fm->fileSystemObservers().put(std::make_shared<StopCounter>(stops));
    // A second observer with the same empty argument must be kept beside the first; the final
    // count of 2 shows that neither replaced the other.
    fm->fileSystemObservers().put(std::make_shared<StopCounter>(stops));
    std::promise<void> started;
    fm->taskDispatcher()->opQueue().add([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      taskDone = true;
    });
    // The scope is left only once the task is running. Its 50 ms sleep then makes a destructor
    // that does not wait return before taskDone is set.
    started.get_future().wait();
  }
  EXPECT_EQ(stops, 2);
  EXPECT_TRUE(taskDone);
}

TEST(FileManagerClass, AliasTypeCodes) {
  // Packs four characters with the first in the highest byte: "alis" becomes 0x616C6973. The casts
  // to uint8_t keep a negative char from spreading its sign bits over the others.
  auto code = [](const char* s) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
  };
  EXPECT_TRUE(VLFileManager::isAliasTypeCode(code("alis")));
  EXPECT_TRUE(VLFileManager::isAliasTypeCode(code("trsh")));
  EXPECT_FALSE(VLFileManager::isAliasTypeCode(code("fold")));
  EXPECT_EQ(VLFileManager::supportedDiscreteTasks(), (std::vector<std::string>{"delete", "load", "save", "aggregate"}));
}

TEST(FileManagerErrors, CoercionToClassicCodes) {
  struct Case {
    int32_t in, out;
  };
  // Several inputs share one result: 2, 21 and 260 all give -43. A positive code without an entry
  // keeps its low 16 bits, so 70000 - 65536 = 4464 and 65536 becomes 0. The negative -43 comes
  // back unchanged. In the last check, Linux's 37 (ENOLCK) is Darwin's 77, which has a row here.
  for (auto [in, out] : {Case{0, 0}, Case{1, -54}, Case{2, -43}, Case{21, -43}, Case{13, -5000}, Case{17, -48},
                         Case{28, -34}, Case{77, -5013}, Case{260, -43}, Case{516, -48}, Case{3072, -128},
                         Case{65536, 0}, Case{70000, 4464}, Case{-43, -43}, Case{99, 99}})
    EXPECT_EQ(VLFileManager::coerceToCarbonErrorCode(in), out) << in;
  // A Linux errno reaches the table only as its Darwin number.
  EXPECT_EQ(VLFileManager::coerceToCarbonErrorCode(darwinErrno(37)), -5013);
}

TEST(FileManagerErrors, POSIXEquivalentOfErrorObjects) {
  // Translation depends on the domain: 260 becomes 2 as a Cocoa code but stays 260 as a POSIX one.
  // A Cocoa code without an equivalent, such as 9999, passes through.
  EXPECT_EQ(posixEquivalentCode(Error(std::string(kCocoaErrorDomain), 260)), 2);
  EXPECT_EQ(posixEquivalentCode(Error(std::string(kCocoaErrorDomain), 3072)), 89);
  EXPECT_EQ(posixEquivalentCode(Error(std::string(kCocoaErrorDomain), 9999)), 9999);
  EXPECT_EQ(posixEquivalentCode(Error(std::string(kPOSIXErrorDomain), 260)), 260);
}

TEST(FileManagerErrors, MessagesForCodes) {
  auto fm = VLFileManager::create();
  EXPECT_EQ(fm->errorMessageForCode(0), "");
  EXPECT_EQ(fm->errorMessageForCode(2), "No such file or directory");
  // Darwin's numbering: 66 is ENOTEMPTY there (39 on Linux).
  EXPECT_EQ(fm->errorMessageForCode(66), "Directory not empty");
  // Codes without a text of their own, negative or positive, fall back to the number, whereas 0
  // gives an empty string.
  EXPECT_EQ(fm->errorMessageForCode(-43), "Error Code: -43");
  EXPECT_EQ(fm->errorMessageForCode(500), "Error Code: 500");
}

TEST(FileManagerRegistry, PropertiesByKey) {
  auto fm = VLFileManager::create();
  EXPECT_TRUE(fm->propertyForKey("k").isNull());
  fm->setProperty(Value("v"), "k");
  EXPECT_EQ(fm->propertyForKey("k"), Value("v"));
  fm->removePropertyForKey("k");
  EXPECT_TRUE(fm->propertyForKey("k").isNull());
}

// An object whose end reads the registry it was kept in.
struct ReadsTheRegistryOnItsEnd : Archivable {
  // Holds a plain reference. A shared pointer would form a cycle, manager to registry to value and
  // back, and neither would ever end. The value must therefore be gone before the manager is.
  explicit ReadsTheRegistryOnItsEnd(VLFileManager& fm) : fm(fm) {}
  ~ReadsTheRegistryOnItsEnd() override { (void)fm.propertyForKey("k"); }
  std::string archiveClassName() const override { return "ReadsTheRegistryOnItsEnd"; }
  bool isEqualTo(const Archivable& other) const override { return &other == this; }
  VLFileManager& fm;
};

TEST(FileManagerRegistry, AValueReplacedOrRemovedIsLetGoOutsideTheRegistrysLock) {
  const struct {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so the thread below can
    // copy it by value.
    void (*letGo)(VLFileManager&);
  } cases[] = {
      {"replaced", [](VLFileManager& fm) { fm.setProperty(Value(1), "k"); }},
      {"removed", [](VLFileManager& fm) { fm.removePropertyForKey("k"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fm = VLFileManager::create();
    fm->setProperty(Value::object(std::make_shared<ReadsTheRegistryOnItsEnd>(*fm)), "k");
    // On a thread of its own that keeps the manager, so that a registry that let the value go
    // under its lock fails here instead of hanging the test.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Detached, since joining a stuck thread would never return. The promise is shared so that
    // set_value() still has a live object if the test has already given up and returned.
    std::thread([fm, done, letGo = c.letGo] {
      letGo(*fm);
      done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the value's end waited on the registry's lock";
  }
}

TEST(FileManagerIdentity, AnswersForItselfWithoutMapping) {
  auto fm = VLFileManager::create();
  EXPECT_EQ(fm->clientByteOrder(), 1);
  // Both ids come back as they went in: without a mapping, client and local numbers are the same.
  EXPECT_EQ(fm->mapClientUserToLocalID(501), 501u);
  EXPECT_EQ(fm->mapLocalGroupToClientID(20), 20u);
}

}  // namespace
