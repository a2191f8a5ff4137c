// labels: unit
// Piped data: bytes read back in order across pipes whose write ends stay open, and pipes
// emptied by the time the value goes kept for the next data, the others closed.
#include "base/piped_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace ha {
namespace {

// A pipe as the connection makes one for piped data: its read end not blocking, its write
// end kept, holding `bytes`.
PipedPart pipeHolding(const Bytes& bytes) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  EXPECT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  return PipedPart{UniqueFd(ends[0]), bytes.size(), UniqueFd(ends[1])};
}

// Takes every pipe kept now (other data of this process may have left some).
std::vector<PipedPart> takeAllKeptPipes() {
  std::vector<PipedPart> taken;
  while (auto part = takeKeptPipe()) taken.push_back(std::move(*part));
  return taken;
}

TEST(PipedData, BytesAcrossPipesReadBackInOrderAndTheEmptiedPipesServeAgain) {
  takeAllKeptPipes();
  const std::vector<Bytes> pieces = {Bytes(3000, 0x11), Bytes(1, 0x22), Bytes(5000, 0x33)};
  std::vector<PipedPart> parts;
  Bytes whole;
  for (const Bytes& piece : pieces) {
    parts.push_back(pipeHolding(piece));
    whole.insert(whole.end(), piece.begin(), piece.end());
  }
  {
    const Value data = pipedData(std::move(parts));
    EXPECT_EQ(data.dataValue(), whole);
  }
  std::vector<PipedPart> kept = takeAllKeptPipes();
  ASSERT_EQ(kept.size(), pieces.size());
  for (PipedPart& part : kept) {
    EXPECT_EQ(part.size, 0u);
    // Empty, and usable from both ends.
    uint8_t byte = 0x44;
    EXPECT_EQ(::read(part.readEnd.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(::write(part.writeEnd.get(), &byte, 1), 1);
    byte = 0;
    EXPECT_EQ(::read(part.readEnd.get(), &byte, 1), 1);
    EXPECT_EQ(byte, 0x44);
  }
}

TEST(PipedData, PipesStillHoldingBytesWhenTheDataGoesAreNotKept) {
  takeAllKeptPipes();
  {
    std::vector<PipedPart> parts;
    parts.push_back(pipeHolding(Bytes(100, 0x55)));
    parts.push_back(pipeHolding(Bytes(200, 0x66)));
    const Value data = pipedData(std::move(parts));  // its bytes never asked for
  }
  EXPECT_TRUE(takeAllKeptPipes().empty());
}

}  // namespace
}  // namespace ha
