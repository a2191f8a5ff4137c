// labels: unit concurrency
#include "base/vlb_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

using ha::Value;

namespace {

// Accepts only upper-case hex digits. The third group must start with 4 and the fourth with 8, 9,
// A or B, which marks a random GUID. The whole string has to match, so extra characters fail.
bool looksLikeGUID(const std::string& s) {
  static const std::regex re("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  return std::regex_match(s, re);
}

// Holds an object's thread lock on another thread until released.
class LockHolder {
 public:
  // The thread takes the lock, reports it through held_ and keeps it until release_ is set. It
  // also does the unlocking, since a recursive lock must be released by the thread that owns it.
  explicit LockHolder(VLBObject& o)
      : thread_([this, &o] {
          o.lockThread();
          signal(held_);
          wait(release_);
          o.unlockThread();
        }) {
    // Returns only once the lock is really held. Otherwise a test could try the lock before the
    // thread had taken it and succeed by chance.
    wait(held_);
  }
  // Releasing again after an earlier release() only sets the flag once more. The join has to
  // finish before the mutex and flags that the thread uses are destroyed.
  ~LockHolder() {
    release();
    thread_.join();
  }
  void release() { signal(release_); }

 private:
  // The flag changes under the same mutex the waiter checks it with, so a signal cannot slip in
  // between the check and the sleep.
  void signal(bool& flag) {
    std::lock_guard<std::mutex> g(m_);
    flag = true;
    cv_.notify_all();
  }
  // Testing the flag covers wakeups without a signal and a signal that came before the wait. It
  // matters too because both flags share one condition variable.
  void wait(bool& flag) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return flag; });
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, release_ = false;
  // Must stay the last member: members are initialised in the order they are declared, and the
  // thread uses the mutex, the condition variable and the flags as soon as it starts.
  std::thread thread_;
};

struct Delegate : ha::VLBObjectDelegate {};

}  // namespace

TEST(VLBObject, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"a key never set reads null",
       [] {
         VLBObject o;
         EXPECT_TRUE(o.propertyForKey("never").isNull());
       }},
      {"a null value removes the key, and is harmless when the key is absent",
       [] {
         VLBObject o;
         o.setProperty(Value(5), "k");
         o.setProperty(Value(), "k");
         EXPECT_TRUE(o.propertyForKey("k").isNull());
         o.setProperty(Value(), "absent");
         // Looks at the stored dictionary itself, since reading a key could not tell an entry
         // holding null from no entry.
         EXPECT_TRUE(o.archivedState().find("VLBObject.pdict")->dictionaryValue().empty());
       }},
      {"identifiers are new GUIDs, distinct; an empty given one is replaced",
       [] {
         VLBObject a, b, c{""};
         EXPECT_TRUE(looksLikeGUID(a.identifier())) << a.identifier();
         EXPECT_TRUE(looksLikeGUID(c.identifier())) << c.identifier();
         EXPECT_NE(a.identifier(), b.identifier());
         EXPECT_EQ(VLBObject{"given"}.identifier(), "given");
       }},
      {"a read value stays valid after the entry is replaced",
       [] {
         VLBObject o;
         o.setProperty(Value("first"), "k");
         Value held = o.propertyForKey("k");
         o.setProperty(Value("second"), "k");
         EXPECT_EQ(held.stringValue(), "first");
       }},
      {"a copy has a new identifier, equal entries, its own store and the same delegate",
       [] {
         Delegate d;
         VLBObject source{"source"};
         source.setDelegate(&d);
         source.setProperty(Value(1), "shared");
         auto copy = source.copy();
         EXPECT_NE(copy->identifier(), source.identifier());
         EXPECT_TRUE(looksLikeGUID(copy->identifier()));
         EXPECT_EQ(copy->propertyForKey("shared"), Value(1));
         EXPECT_EQ(copy->delegate(), &d);
         // Changes one entry and adds another in the copy only. The source must show neither.
         copy->setProperty(Value(2), "shared");
         copy->setProperty(Value("new"), "onlyInCopy");
         EXPECT_EQ(source.propertyForKey("shared"), Value(1));
         EXPECT_TRUE(source.propertyForKey("onlyInCopy").isNull());
       }},
      {"tryLockThread: false while another thread holds the lock, true when it is free",
       [] {
         VLBObject o;
         {
           // The inner block ends the holder, which unlocks and joins, before the lock is tried
           // again as free. The holder never lets go within the block, so a duration of -1 taken
           // as no limit would hang the test.
           LockHolder holder(o);
           EXPECT_FALSE(o.tryLockThread());
           EXPECT_FALSE(o.tryLockThreadForDuration(0));
           EXPECT_FALSE(o.tryLockThreadForDuration(-1));
           EXPECT_FALSE(o.tryLockThreadForDuration(0.05));
         }
         ASSERT_TRUE(o.tryLockThread());
         o.unlockThread();
       }},
      {"the thread lock is recursive",
       [] {
         VLBObject o;
         // The lock is taken three times, by this call and the two attempts, and released twice,
         // so one hold is left when the other thread tries. The last unlock frees it.
         o.lockThread();
         EXPECT_TRUE(o.tryLockThread());
         EXPECT_TRUE(o.tryLockThreadForDuration(0));
         o.unlockThread();
         o.unlockThread();
         {
           // Still held once: another thread cannot take it.
           std::thread t([&] { EXPECT_FALSE(o.tryLockThread()); });
           t.join();
         }
         o.unlockThread();
         // A new thread has to do the trying, because this one would succeed even while it still
         // held the lock. The thread that takes it also releases it.
         std::thread t([&] {
           EXPECT_TRUE(o.tryLockThread());
           o.unlockThread();
         });
         t.join();
       }},
      {"a timed attempt gets the lock once the holder lets go",
       [] {
         VLBObject o;
         LockHolder holder(o);
         std::thread releaser([&] {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           holder.release();
         });
         // Generous: the answer, not the time, is what is checked.
         EXPECT_TRUE(o.tryLockThreadForDuration(600));
         o.unlockThread();
         // Joined before the end of the scope, because the thread uses holder and destroying a
         // std::thread that was not joined ends the program.
         releaser.join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(VLBObject, DecodingKeepsDefaultsForWhatIsAbsentOrMistyped) {
  const Value props = Value::dictionary({{"a", Value(1)}, {"s", Value("x")}});
  struct Case {
    const char* name;
    Value state;
    const char* identifier;  // nullptr: a fresh GUID
    bool hasProperties;
  };
  const Case cases[] = {
      {"both entries", Value::dictionary({{"VLBObject.pdict", props}, {"VLBObject.ident", Value("ID-1")}}), "ID-1",
       true},
      {"no identifier", Value::dictionary({{"VLBObject.pdict", props}}), nullptr, true},
      {"no properties", Value::dictionary({{"VLBObject.ident", Value("ID-2")}}), "ID-2", false},
      {"empty dictionary", Value::dictionary(), nullptr, false},
      {"not a dictionary", Value("VLBObject.ident"), nullptr, false},
      {"null", Value(), nullptr, false},
      {"identifier of the wrong type", Value::dictionary({{"VLBObject.ident", Value(5)}}), nullptr, false},
      {"empty identifier", Value::dictionary({{"VLBObject.ident", Value("")}}), nullptr, false},
      {"properties of the wrong type", Value::dictionary({{"VLBObject.pdict", Value::array({Value(1)})}}), nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VLBObject o;
    // Kept from before the decoding: an identifier that is absent, empty or of the wrong type must
    // leave the object the one it was created with, not give it another.
    const std::string fresh = o.identifier();
    o.initFromArchivedState(c.state);
    EXPECT_EQ(o.identifier(), c.identifier ? std::string(c.identifier) : fresh);
    // The entry is expected even when no properties were decoded; it then holds an empty
    // dictionary.
    const Value stored = *o.archivedState().find("VLBObject.pdict");
    EXPECT_EQ(stored, c.hasProperties ? props : Value::dictionary());
  }
}

TEST(VLBObject, ArchivedStateRoundTripsWithoutLockOrDelegate) {
  Delegate d;
  VLBObject source{"ID-9"};
  source.setDelegate(&d);
  source.setProperty(Value::dictionary({{"nested", Value::array({Value(1.5)})}}), "dict");
  const Value state = source.archivedState();
  // Two entries, the identifier and the properties, are the whole state, so neither the lock nor
  // the delegate is stored.
  EXPECT_EQ(state.count(), 2u);
  EXPECT_EQ(*state.find("VLBObject.ident"), Value("ID-9"));
  EXPECT_EQ(state.find("VLBObject.pdict")->count(), 1u);

  VLBObject decoded;
  decoded.initFromArchivedState(state);
  EXPECT_EQ(decoded.identifier(), "ID-9");
  EXPECT_EQ(decoded.propertyForKey("dict"), source.propertyForKey("dict"));
  EXPECT_EQ(decoded.delegate(), nullptr);
}

// Eight threads read and write properties (and the delegate) while a ninth holds the thread
// lock throughout: the store has its own monitor, so none of them waits for the lock.
TEST(VLBObject, PropertiesNeverWaitForTheThreadLock) {
  VLBObject o;
  Delegate d1, d2;
  constexpr int kThreads = 8, kRounds = 2000;
  LockHolder holder(o);

  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Only this thread writes its own key, so it must read back exactly i. All threads write
      // "shared", so whatever number is there may be another thread's and only its type can be
      // checked.
      const std::string own = "key" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        o.setProperty(Value(i), own);
        EXPECT_EQ(o.propertyForKey(own), Value(i));
        o.setProperty(Value(t), "shared");
        EXPECT_TRUE(o.propertyForKey("shared").isInteger());
        // Set before it is read in every round and never set to null, so no thread can see a null
        // delegate, whichever of the two it gets.
        o.setDelegate(i % 2 ? &d1 : &d2);
        EXPECT_NE(o.delegate(), nullptr);
        // Twenty times per thread, a whole copy is made while the other threads are writing the
        // same store.
        if (i % 100 == 0) (void)o.copy();
      }
      ++finished;
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(finished.load(), kThreads);
  EXPECT_FALSE(o.tryLockThread());  // the ninth thread held it all along
}
