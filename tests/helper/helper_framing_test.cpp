// labels: unit parser
// Framed dictionaries and descriptor passing between a helper tool and its caller, over a
// real socket pair in this process; the exit-status mappings of the framework.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/plist.h"
#include "base/unique_fd.h"
#include "helper/dictionary_io.h"
#include "helper/helper_errors.h"
#include "helper/unix_io.h"

namespace ha {
namespace {

// Tests write into a and read from b. Both ends live in one process, so whatever is written before
// the reader starts has to fit in the socket's buffer, and a larger frame needs a writer thread.
// The ends close with the object, which the descriptor counts further down rely on.
struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int ends[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
    a.reset(ends[0]);
    b.reset(ends[1]);
  }
};

// The announced length is separate from the body so that a row can make the two disagree.
// frame(0x100001, six bytes) starts with 00 10 00 01, which claims one byte more than 1 MiB.
Bytes frame(uint32_t length, const Bytes& body) {
  Bytes out{uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes plistBytes(const Value& v, PlistFormat format) { return *writePropertyList(v, format); }

// Used as a before-and-after pair around a block, so the absolute number does not matter. Another
// thread opening or closing a descriptor in between would disturb the comparison.
int openDescriptorCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n - 1;  // the listing's own descriptor
}

// Builds the message by hand, so that a test can send a wrong marker byte or a wrong number of
// descriptors. The single data byte is needed because a stream socket carries descriptors only
// along with ordinary data.
void sendRaw(int socket, char byte, const std::vector<int>& fds) {
  iovec iov{&byte, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the padding at the end that CMSG_SPACE reserves. With one 4-byte
    // descriptor on 64-bit Linux the length is 20 and the space 24.
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  // The message holds its own references to the open files, so the sender may close its
  // descriptors as soon as this returns.
  ASSERT_EQ(1, sendmsg(socket, &msg, 0));
}

// Returns at end of stream or on a read error. On a pipe the end comes once the last copy of the
// write end is closed, so callers close theirs first or this blocks.
std::string readAll(int fd) {
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

TEST(HelperFraming, ADictionaryCrossesAsABigEndianLengthAndXml) {
  SocketPair s;
  Value d = Value::dictionary();
  d.set("task", Value(int32_t(5)));
  d.set("key", Value("port"));
  d.set("flag", Value::boolean(true));
  ASSERT_EQ(0, WriteDictionaryToDescriptor(d, s.a.get()));
  uint8_t head[4 + 5];
  ASSERT_EQ(0, MoreUNIXRead(s.b.get(), head, sizeof head));
  // The bytes are widened before the shift, because a plain uint8_t would be promoted to int and a
  // high byte of 0x80 or more would not fit after 24 places. As an example, 00 00 01 2C gives 300.
  size_t length = size_t(head[0]) << 24 | size_t(head[1]) << 16 | size_t(head[2]) << 8 | head[3];
  EXPECT_EQ(length, plistBytes(d, PlistFormat::XML).size());
  EXPECT_EQ("<?xml", std::string(reinterpret_cast<char*>(head + 4), 5));

  ASSERT_EQ(0, WriteDictionaryToDescriptor(d, s.a.get()));
  Value back;
  // The first copy's body is still unread: drain it, then read the second one whole.
  std::vector<uint8_t> rest(length - 5);
  // Five body bytes already went into head, hence length - 5. One byte more or less here and the
  // next read would not start on the second length word.
  ASSERT_EQ(0, MoreUNIXRead(s.b.get(), rest.data(), rest.size()));
  ASSERT_EQ(0, CopyDictionaryFromDescriptor(s.b.get(), &back));
  EXPECT_TRUE(d.isEqual(back)) << back.describe();
}

TEST(HelperFraming, FramesOutsideTheLimitsAreRefusedWithTheirNumbers) {
  Value array = Value::array();
  array.push(Value("x"));
  Value deep = Value::dictionary();
  // Eighty wraps around an empty dictionary make 81 levels, well past the step from 64 to 65 at
  // which the tool's own framing test sees refusal begin.
  for (int i = 0; i < 80; ++i) {
    Value outer = Value::dictionary();
    outer.set("k", deep);
    deep = outer;
  }
  Value ok = Value::dictionary();
  ok.set("a", Value("b"));
  // The limit itself is allowed: 0x100000 gets as far as the body and fails with EPIPE because the
  // stream ends, while 0x100001 fails on its size. A body that cannot be parsed and a parsed body
  // of the wrong kind give different errors.
  struct Row {
    const char* name;
    Bytes stream;
    int error;
  } rows[] = {
      {"length 0", frame(0, {}), kParamErr},
      {"above 1 MiB", frame(0x100001, text("unread")), kMemFullErr},
      {"1 MiB announced, stream ends", frame(0x100000, text("<?xml")), kDarwinEPIPE},
      {"length word cut short", Bytes{0, 0}, kDarwinEPIPE},
      {"binary form", frame(uint32_t(plistBytes(ok, PlistFormat::Binary).size()), plistBytes(ok, PlistFormat::Binary)),
       kParamErr},
      {"array root", frame(uint32_t(plistBytes(array, PlistFormat::XML).size()), plistBytes(array, PlistFormat::XML)),
       kParamErr},
      {"no property list", frame(5, text("hello")), kHelperObjectMissing},
      {"nested too deep",
       frame(uint32_t(plistBytes(deep, PlistFormat::XML).size()), plistBytes(deep, PlistFormat::XML)),
       kHelperObjectMissing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SocketPair s;
    ASSERT_EQ(0, MoreUNIXWrite(s.a.get(), row.stream.data(), row.stream.size()));
    // Without the end of stream, the rows that send less than they announce would leave the reader
    // waiting, as both ends are still open here.
    shutdown(s.a.get(), SHUT_WR);
    Value out;
    EXPECT_EQ(row.error, CopyDictionaryFromDescriptor(s.b.get(), &out));
    EXPECT_TRUE(out.isNull());
  }
  // An oversized length is refused before its body is read.
  SocketPair s;
  Bytes big = frame(0x100001, text("unread"));
  ASSERT_EQ(0, MoreUNIXWrite(s.a.get(), big.data(), big.size()));
  Value out;
  ASSERT_EQ(kMemFullErr, CopyDictionaryFromDescriptor(s.b.get(), &out));
  char rest[16];
  // MSG_DONTWAIT makes a wrongly consumed body show up as an empty string instead of a hang, since
  // this writer has not been shut down.
  ssize_t n = recv(s.b.get(), rest, sizeof rest, MSG_DONTWAIT);
  EXPECT_EQ("unread", std::string(rest, size_t(n > 0 ? n : 0)));
}

TEST(HelperFraming, TheLargestFrameIsRead) {
  Value d = Value::dictionary();
  d.set("pad", Value(""));
  // Measures the XML around an empty string, then fills up with letters that take one byte each
  // and need no escaping. A base of 200 bytes would leave 1048376 letters; the assertion below
  // confirms the sum.
  size_t base = plistBytes(d, PlistFormat::XML).size();
  d.set("pad", Value(std::string(0x100000 - base, 'a')));
  Bytes body = plistBytes(d, PlistFormat::XML);
  ASSERT_EQ(0x100000u, body.size());
  SocketPair s;
  // A frame of this size can exceed the socket's buffer, so a write from the reading thread could
  // block with nobody to drain it.
  std::thread writer([&] {
    Bytes f = frame(uint32_t(body.size()), body);
    MoreUNIXWrite(s.a.get(), f.data(), f.size());
  });
  Value out;
  EXPECT_EQ(0, CopyDictionaryFromDescriptor(s.b.get(), &out));
  writer.join();
  EXPECT_EQ(d, out);
}

TEST(HelperFraming, InterruptedReadsAreRepeated) {
  // A handler without SA_RESTART: a signal ends a blocked read with EINTR.
  struct sigaction quiet {
  }, previous;
  // The handler does nothing but must exist: an ignored signal would not interrupt the read, and
  // the default action of SIGUSR1 would end the process.
  quiet.sa_handler = [](int) {};
  sigaction(SIGUSR1, &quiet, &previous);
  SocketPair s;
  Value d = Value::dictionary();
  d.set("a", Value("b"));
  // Taken outside the lambda, where it names the reading thread; inside, it would name the writer.
  pthread_t reader = pthread_self();
  std::thread writer([&] {
    Bytes body = plistBytes(d, PlistFormat::XML);
    Bytes f = frame(uint32_t(body.size()), body);
    // Sends the frame in at most four pieces with three signals before each, so interruptions fall
    // before and between parts. A frame of 200 bytes goes out at offsets 0, 51, 102 and 153, the
    // last piece being 47 bytes.
    for (size_t i = 0; i < f.size(); i += f.size() / 4 + 1) {
      for (int k = 0; k < 3; ++k) {
        pthread_kill(reader, SIGUSR1);
        usleep(1000);
      }
      MoreUNIXWrite(s.a.get(), f.data() + i, std::min(f.size() - i, f.size() / 4 + 1));
    }
  });
  Value out;
  EXPECT_EQ(0, CopyDictionaryFromDescriptor(s.b.get(), &out));
  writer.join();
  // Restored after the join, because a signal still on its way could otherwise meet the default
  // action.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(d, out);
}

TEST(HelperDescriptors, TwoPipeEndsArriveAsTheReceiversOwnDescriptors) {
  SocketPair s;
  Value fds = Value::array();
  std::vector<UniqueFd> writeEnds;
  for (int i = 0; i < 2; ++i) {
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    fds.push(Value(int32_t(p[0])));
    writeEnds.emplace_back(p[1]);
  }
  Value reply = Value::dictionary();
  reply.set(kMoreSecDescriptorsKey, fds);
  ASSERT_EQ(0, WriteDictionaryAndDescriptors(reply, s.a.get()));
  // Closes the sender's read ends before the reply is received, so the reads below can succeed
  // only through descriptors that came with the messages.
  MoreSecCloseDescriptorArray(&fds);

  Value received;
  ASSERT_EQ(0, CopyDictionaryTranslatingDescriptors(s.b.get(), &received));
  const Value& mine = *received.find(kMoreSecDescriptorsKey);
  ASSERT_EQ(2u, mine.count());
  const char* lines[] = {"first", "second"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ssize_t(strlen(lines[i])), write(writeEnds[i].get(), lines[i], strlen(lines[i])));
    // Lets readAll see the end of the pipe; with this end open it would wait forever.
    writeEnds[i].reset();
    int fd = mine.arrayValue()[i].intValue();
    // Close-on-exec belongs to the descriptor and does not travel with the file, so the receiving
    // side has to set it anew.
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(lines[i], readAll(fd));
    close(fd);
  }
}

TEST(HelperDescriptors, MalformedDescriptorMessagesLeaveNothingOpen) {
  struct Row {
    const char* name;
    Value list;
    char byte;
    int sent;  // descriptors in the one message after the reply (0: no message)
    int error;
  } rows[] = {
      {"a string under the descriptor key", Value("3"), 'D', 0, kHelperBadDescriptorList},
      {"another byte", Value::array({Value(int32_t(0))}), 'X', 1, kDarwinEINVAL},
      {"two descriptors in one message", Value::array({Value(int32_t(0))}), 'D', 2, kDarwinEINVAL},
      {"more descriptors than the control room holds", Value::array({Value(int32_t(0))}), 'D', 12, kDarwinEINVAL},
      {"stream ends before the descriptors", Value::array({Value(int32_t(0)), Value(int32_t(1))}), 'D', 1,
       kDarwinEPIPE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Counted before the socket pair exists and compared after the inner block has closed it, so a
    // difference is a descriptor that the receiver left open. In the last row the first descriptor
    // arrives properly and must still be closed when the second is missing.
    int before = openDescriptorCount();
    {
      SocketPair s;
      Value reply = Value::dictionary();
      reply.set(kMoreSecDescriptorsKey, row.list);
      ASSERT_EQ(0, WriteDictionaryToDescriptor(reply, s.a.get()));
      if (row.sent) {
        std::vector<int> fds;
        for (int i = 0; i < row.sent; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        sendRaw(s.a.get(), row.byte, fds);
        for (int fd : fds) close(fd);
      }
      shutdown(s.a.get(), SHUT_WR);
      Value out;
      EXPECT_EQ(row.error, CopyDictionaryTranslatingDescriptors(s.b.get(), &out));
      EXPECT_TRUE(out.isNull());
    }
    EXPECT_EQ(before, openDescriptorCount());
  }
}

TEST(HelperResults, ErrorsAndExitStatusesMapBothWays) {
  // Several errors share a status: -60005 and 5362 both give 2, so the way back yields 5362 and
  // not the first number. The neighbours 5360 and 5365 show that the range of own statuses is
  // exact.
  struct {
    int error, status;
  } toStatus[] = {{0, 0},    {-60005, 2}, {-60006, 3}, {5361, 1}, {5362, 2}, {5363, 3},
                  {5364, 4}, {5360, 4},   {5365, 4},   {-50, 4},  {1000, 4}, {32, 4}};
  for (auto row : toStatus) EXPECT_EQ(row.status, MoreSecErrorToHelperToolResult(row.error)) << row.error;
  struct {
    int status, error;
  } toError[] = {{0, 0}, {1, 5361}, {2, 5362}, {3, 5363}, {4, 5364}, {5, 5364}, {127, 5364}, {-1, 5364}};
  for (auto row : toError) EXPECT_EQ(row.error, MoreSecHelperToolResultToError(row.status)) << row.status;
  // A wait status keeps the signal in its low bits and the exit status one byte higher. 9 is
  // therefore a death by signal, and 2 << 8 = 512 is an exit with 2.
  EXPECT_EQ(5364, helperToolWaitStatusToError(9));       // killed by SIGKILL
  EXPECT_EQ(5362, helperToolWaitStatusToError(2 << 8));  // exit status 2
}

TEST(HelperResults, TheErrorNumberOfAReply) {
  Value reply = Value::dictionary();
  EXPECT_EQ(-1, MoreSecGetErrorFromResponse(nullptr));
  EXPECT_EQ(kHelperObjectMissing, MoreSecGetErrorFromResponse(&reply));
  reply.set(kMoreSecErrorNumberKey, Value(int32_t(1000)));
  EXPECT_EQ(1000, MoreSecGetErrorFromResponse(&reply));
}

}  // namespace
}  // namespace ha
