// labels: unit concurrency
#include "base/fifo_buffer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <numeric>
#include <random>
#include <string>
#include <thread>

using ha::Bytes;

namespace {

Bytes sequence(size_t n, uint8_t first = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

std::shared_ptr<VLBFIFOBuffer> fifo(uint64_t size) {
  auto f = VLBFIFOBuffer::initWithBufferSize(size);
  EXPECT_TRUE(f);
  return f;
}

uint64_t unread(const VLBFIFOBuffer& f) { return f.availableReadDataSize().value(); }

// Streams SHA-256 over the pieces given to it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void add(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  Bytes finish() {
    Bytes d(32);
    EVP_DigestFinal_ex(ctx_, d.data(), nullptr);
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

TEST(FIFOBuffer, CreationAndOptimalWriteSize) {
  EXPECT_EQ(VLBFIFOBuffer::initWithBufferSize(0), nullptr);
  struct Case {
    uint64_t size, optimal;
  };
  for (Case c :
       {Case{512 * 1024, 128 * 1024}, Case{0x3FFFFF, 0x3FFFFF / 4}, Case{0x400000, 1048576}, Case{8 << 20, 1048576}}) {
    EXPECT_EQ(fifo(c.size)->optimalWriteSize(), c.optimal) << c.size;
  }
  auto f = fifo(16);
  EXPECT_FALSE(f->isDataAvailable() || f->readLocked() || f->writeLocked() || f->depleated());
  EXPECT_EQ(f->identifier().size(), 36u);
}

TEST(FIFOBuffer, AWriteThatDoesNotFitCompactsTheUnreadBytes) {
  auto f = fifo(16);
  ASSERT_TRUE(f->writeData(sequence(10)));
  ASSERT_EQ(f->readDataOfSize(6), sequence(6));
  ASSERT_TRUE(f->writeData(sequence(10, 10)));
  EXPECT_EQ(unread(*f), 14u);
  EXPECT_EQ(f->availableWriteDataSize(), 2u);
  EXPECT_EQ(f->readDataOfSize(14), sequence(14, 6));
  // Reading everything returns both offsets to 0: the whole buffer is free again.
  EXPECT_EQ(f->availableWriteDataSize(), 16u);
  EXPECT_FALSE(f->isDataAvailable());
}

TEST(FIFOBuffer, NonBlockingFormsAnswerForNow) {
  auto f = fifo(16);
  ASSERT_TRUE(f->writeFullData(sequence(12)));
  EXPECT_FALSE(f->writeFullData(sequence(5)));  // 4 free and nothing read yet
  EXPECT_EQ(f->readFullDataOfSize(13), std::nullopt);
  EXPECT_EQ(f->examineFullDataOfSize(4), sequence(4));
  EXPECT_EQ(f->examineDataOfSize(12), sequence(12));
  EXPECT_EQ(f->examineData(), sequence(12));
  EXPECT_EQ(unread(*f), 12u);  // examining consumed nothing
  f->ignoreDataOfSize(4);
  EXPECT_EQ(f->readFullDataOfSize(2), sequence(2, 4));
  // 6 unread at offset 6: canWrite compacts to make 10 fit, canRead compacts when it says no.
  EXPECT_TRUE(f->canWriteDataOfSize(10));
  EXPECT_EQ(f->availableWriteDataSize(), 10u);
  EXPECT_TRUE(f->writeFullData(sequence(10, 100)));
  EXPECT_FALSE(f->canReadDataOfSize(17));
  EXPECT_TRUE(f->canExamineDataOfSize(16));
  f->ignoreDataOfSize(100);  // up to what is there
  EXPECT_FALSE(f->isDataAvailable());
  EXPECT_EQ(f->readFullDataOfSize(0), Bytes());
  EXPECT_FALSE(f->writeData(Bytes()));
}

TEST(FIFOBuffer, PurgeDropsDataOnlyWhileBothSidesAreOpen) {
  auto f = fifo(16);
  ASSERT_TRUE(f->writeData(sequence(8)));
  f->setWriteLocked(true);
  f->purge();
  EXPECT_EQ(unread(*f), 8u);
  f->setWriteLocked(false);
  f->purge();
  EXPECT_FALSE(f->isDataAvailable());
  EXPECT_EQ(f->availableWriteDataSize(), 16u);
}

TEST(FIFOBuffer, LockedSidesReportNothing) {
  auto f = fifo(16);
  ASSERT_TRUE(f->writeData(sequence(8)));
  f->setReadLocked(true);
  EXPECT_EQ(f->availableReadDataSize(), 0u);
  EXPECT_FALSE(f->canReadDataOfSize(1));
  EXPECT_EQ(f->readData(), std::nullopt);
  EXPECT_EQ(f->readDataOfSize(4), std::nullopt);
  EXPECT_EQ(f->examineDataOfSize(4), std::nullopt);
  f->ignoreDataOfSize(4);
  f->setReadLocked(false);
  EXPECT_EQ(unread(*f), 8u);
  f->setWriteLocked(true);
  EXPECT_EQ(f->availableWriteDataSize(), 0u);
  EXPECT_FALSE(f->canWriteDataOfSize(1));
  EXPECT_FALSE(f->writeData(sequence(1)));
  EXPECT_FALSE(f->writeFullData(sequence(1)));
}

TEST(FIFOBuffer, DepleatedOnlyOnceWriteLockedAndDrained) {
  auto f = fifo(16);
  ASSERT_TRUE(f->writeData(sequence(4)));
  f->setWriteLocked(true);
  EXPECT_FALSE(f->depleated());
  EXPECT_EQ(f->readDataOfSize(3), sequence(3));
  EXPECT_FALSE(f->depleated());
  EXPECT_EQ(f->readData(), sequence(1, 3));
  EXPECT_TRUE(f->depleated());
  EXPECT_EQ(f->readData(), std::nullopt);  // returns instead of waiting for bytes that cannot come
}

TEST(FIFOBuffer, ABlockingWriteLargerThanTheBufferNeedsAReader) {
  auto f = fifo(8);
  const Bytes data = sequence(20);
  auto writer = std::async(std::launch::async, [&] { return f->writeData(data); });
  EXPECT_EQ(f->readDataOfSize(20), data);  // larger than the buffer: taken as it comes
  EXPECT_TRUE(writer.get());

  auto stuck = std::async(std::launch::async, [&] { return f->writeData(data); });
  f->setWriteLocked(true);  // releases the writer, which has no reader
  EXPECT_FALSE(stuck.get());
}

TEST(FIFOBuffer, AWriteFailsOnceTheReadSideIsLocked) {
  auto f = fifo(8);
  auto stuck = std::async(std::launch::async, [&] { return f->writeData(sequence(20)); });
  f->setReadLocked(true);  // nobody will drain it
  EXPECT_FALSE(stuck.get());
  EXPECT_FALSE(f->writeData(sequence(1)));
}

TEST(FIFOBuffer, AWaitingReaderGivesUpWhenTheReadSideIsLocked) {
  auto f = fifo(16);
  auto reader = std::async(std::launch::async, [&] { return f->readDataOfSize(4); });
  f->setReadLocked(true);
  EXPECT_EQ(reader.get(), std::nullopt);
}

TEST(FIFOBuffer, ReadsThatCanNeverCompleteReturnAndConsumeNothing) {
  struct Case {
    const char* name;
    std::function<std::optional<Bytes>(VLBFIFOBuffer&)> read;
    bool waitingReadKeepsBytes;  // a read larger than the buffer takes bytes as they come
  };
  const Case cases[] = {
      {"readDataOfSize", [](VLBFIFOBuffer& f) { return f.readDataOfSize(10); }, true},
      {"examineDataOfSize", [](VLBFIFOBuffer& f) { return f.examineDataOfSize(10); }, true},
      {"readDataOfSize beyond the buffer", [](VLBFIFOBuffer& f) { return f.readDataOfSize(40); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The write side is locked while the reader waits...
    auto f = fifo(16);
    ASSERT_TRUE(f->writeData(sequence(4)));
    auto reader = std::async(std::launch::async, [&] { return c.read(*f); });
    f->setWriteLocked(true);
    EXPECT_EQ(reader.get(), std::nullopt);
    if (c.waitingReadKeepsBytes) {
      EXPECT_EQ(unread(*f), 4u);
    }
    // ...or was locked before it came.
    f = fifo(16);
    ASSERT_TRUE(f->writeData(sequence(4)));
    f->setWriteLocked(true);
    EXPECT_EQ(c.read(*f), std::nullopt);
    EXPECT_EQ(f->readDataOfSize(4), sequence(4));
  }
  EXPECT_EQ(fifo(16)->examineDataOfSize(17), std::nullopt);  // could never be there at once
}

namespace {

// The process's peak of address space, in KiB (VmPeak).
long peakAddressSpaceKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmPeak:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

}  // namespace

// A read of an announced size that the bytes never reach sets nothing aside for it.
TEST(FIFOBuffer, AnAnnouncedSizeReservesNothingForBytesThatDoNotCome) {
  auto f = fifo(16);
  ASSERT_TRUE(f->writeData(sequence(4)));
  f->setWriteLocked(true);
  const long before = peakAddressSpaceKiB();
  ASSERT_GT(before, 0);
  EXPECT_EQ(f->readDataOfSize(uint64_t(1) << 30), std::nullopt);
  EXPECT_LT(peakAddressSpaceKiB() - before, 64 * 1024);
}

// A caller holding the object's thread lock makes several calls one step: a writer on
// another thread cannot slip its bytes between them.
TEST(FIFOBuffer, TheThreadLockMakesSeveralCallsOneStep) {
  auto f = fifo(4096);
  std::atomic<bool> stop{false};
  std::atomic<int> theirWrites{0};
  auto other = std::async(std::launch::async, [&] {
    const Bytes theirs(16, 0xEE);
    while (!stop) theirWrites += f->writeFullData(theirs) ? 1 : 0;  // fails while full
  });
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop = true; }
  } stopOnExit{stop};  // also when an assertion returns early
  const Bytes mine = sequence(32, 1);
  // Until the other thread has written often enough to have had its chances.
  for (int pass = 0; pass < 2000 || theirWrites < 200; ++pass) {
    f->lockThread();
    f->ignoreDataOfSize(unread(*f));  // theirs, so far
    const bool wrote = f->writeFullData(mine);
    const std::optional<Bytes> back = f->readFullDataOfSize(mine.size());
    f->unlockThread();
    ASSERT_TRUE(wrote) << "pass " << pass;
    ASSERT_EQ(back, mine) << "pass " << pass;
    std::this_thread::yield();
  }
}

TEST(FIFOBuffer, SixtyFourMiBInRandomChunksArriveIntact) {
  constexpr size_t kTotal = 64u << 20;
  constexpr size_t kBuffer = 512u << 10;
  auto f = fifo(kBuffer);
  Bytes source(kTotal);
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < kTotal; i += 8) {
    uint64_t r = rng();
    std::memcpy(&source[i], &r, 8);
  }
  Sha256 sent;
  sent.add(source.data(), source.size());

  auto producer = std::async(std::launch::async, [&] {
    std::mt19937 sizes(1);
    std::uniform_int_distribution<size_t> chunk(1, 2 * kBuffer);
    for (size_t at = 0; at < kTotal;) {
      size_t n = std::min(chunk(sizes), kTotal - at);
      if (!f->writeData(std::span(source).subspan(at, n))) return false;
      at += n;
    }
    f->setWriteLocked(true);
    return true;
  });

  Sha256 received;
  size_t got = 0;
  std::mt19937 sizes(2);
  std::uniform_int_distribution<size_t> chunk(1, 2 * kBuffer);
  for (int pass = 0; !f->depleated(); ++pass) {
    // Exact-size reads up to twice the buffer, and every third pass whatever is there.
    std::optional<Bytes> piece =
        pass % 3 == 2 ? f->readData() : f->readDataOfSize(std::min(chunk(sizes), kTotal - got));
    if (!piece) break;
    received.add(piece->data(), piece->size());
    got += piece->size();
  }
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(received.finish(), sent.finish());
}
