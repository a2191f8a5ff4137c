// labels: unit
// The buffered input stream over a 9 MiB file: reads across the 4 MiB buffer, at the end,
// after a seek, corrupt and closed; the progress feedback on an injected clock (a panel
// that records what it is asked), the cancel and the empty file.
#include <gtest/gtest.h>

#include <fstream>

#include "filemanager/core/file_manager.h"
#include "pane/model/vl_input_stream.h"
#include "support/temp_dir.h"

using namespace ha;

namespace {

constexpr size_t kFileSize = 9 * 1024 * 1024;
constexpr uint32_t kMiB = 1024 * 1024;

uint8_t byteAt(size_t offset) { return uint8_t((offset * 131 + offset / 4093) & 0xFF); }

class InputStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream out(path(), std::ios::binary);
    std::vector<char> bytes(kFileSize);
    for (size_t i = 0; i < kFileSize; ++i) bytes[i] = char(byteAt(i));
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::string path() const { return (dir_ / "document.hsyn").string(); }
  std::shared_ptr<VLInputStream> openStream() {
    auto s = VLInputStream::inputStreamWithFileAtPath(path(), fm_);
    EXPECT_TRUE(s->open());
    return s;
  }
  // Bytes [from, from + count) read as expected.
  static bool matches(const std::vector<uint8_t>& got, size_t from) {
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != byteAt(from + i)) return false;
    return true;
  }

  test::TempDir dir_;
  std::shared_ptr<VLFileManager> fm_ = VLFileManager::create();
};

TEST_F(InputStreamTest, ReadsInOrderAcrossTheBufferAndStopsAtTheEnd) {
  auto s = openStream();
  EXPECT_EQ(s->inputFileSize(), kFileSize);
  struct Step {
    uint32_t ask;
    uint32_t expected;
  };
  // 3 MiB, then 2 MiB crossing the first buffer's end, then more than remains, then 0.
  const Step steps[] = {{3 * kMiB, 3 * kMiB}, {2 * kMiB, 2 * kMiB}, {1, 1}, {5 * kMiB, 4 * kMiB - 1}, {16, 0}};
  size_t at = 0;
  for (const Step& step : steps) {
    std::vector<uint8_t> got(step.ask);
    uint32_t n = s->read(got.data(), step.ask);
    ASSERT_EQ(n, step.expected) << "at " << at;
    got.resize(n);
    EXPECT_TRUE(matches(got, at)) << "at " << at;
    at += n;
  }
  EXPECT_EQ(s->inputDataRead(), kFileSize);
}

TEST_F(InputStreamTest, SeeksCorruptsAndCloses) {
  auto s = openStream();
  std::vector<uint8_t> got(100);
  ASSERT_EQ(s->read(got.data(), 100), 100u);
  ASSERT_TRUE(s->setStreamOffset(5 * kMiB + 7));
  ASSERT_EQ(s->read(got.data(), 100), 100u);
  EXPECT_TRUE(matches(got, 5 * kMiB + 7));

  s->setIsCorrupt(true);
  EXPECT_EQ(s->read(got.data(), 100), 0u);
  s->setIsCorrupt(false);
  s->close();
  EXPECT_FALSE(s->isOpen());
  EXPECT_EQ(s->read(got.data(), 100), 0u);
  EXPECT_FALSE(s->setStreamOffset(0));
  // Opened again, it starts from the beginning.
  ASSERT_TRUE(s->open());
  ASSERT_EQ(s->read(got.data(), 100), 100u);
  EXPECT_TRUE(matches(got, 0));

  auto missing = VLInputStream::inputStreamWithFileAtPath((dir_ / "missing").string(), fm_);
  EXPECT_FALSE(missing->open());
  EXPECT_FALSE(missing->isOpen());
  EXPECT_EQ(missing->read(got.data(), 100), 0u);
}

// A panel that records what the stream asks of it and cancels when told to.
struct RecordingPanel : VLInputStream::FeedbackPanel {
  struct Log {
    int begun = 0, ended = 0;
    std::string name;
    std::vector<int> percents;
    bool cancelNextRun = false;
  };
  explicit RecordingPanel(Log& log) : log(log) {}
  void begin(const std::string& displayName) override {
    ++log.begun;
    log.name = displayName;
  }
  void setPercent(int percent) override { log.percents.push_back(percent); }
  bool cancelled() override { return log.cancelNextRun; }
  void end() override { ++log.ended; }
  Log& log;
};

class InputStreamFeedback : public InputStreamTest {
 protected:
  std::shared_ptr<VLInputStream> feedbackStream() {
    auto s = openStream();
    s->setClock([this] { return now_; });
    s->setPanelFactory([this] { return std::make_unique<RecordingPanel>(log_); });
    s->setFeedbackEnabled(true);
    return s;
  }
  uint32_t readMiB(VLInputStream& s, uint32_t mib) {
    std::vector<uint8_t> buffer(mib * kMiB);
    return s.read(buffer.data(), mib * kMiB);
  }
  double now_ = 100.0;
  RecordingPanel::Log log_;
};

TEST_F(InputStreamFeedback, ThePanelWaitsOneAndAHalfSecondsAndComesLateOnlyAfterTen) {
  auto s = feedbackStream();
  now_ += 1.4;
  readMiB(*s, 1);  // 11 %, within 1.5 s: no panel
  EXPECT_EQ(log_.begun, 0);
  EXPECT_EQ(s->percentReported(), 11);
  now_ += 0.2;
  readMiB(*s, 4);  // 55 % after 1.6 s: past half-way, so still no panel
  EXPECT_EQ(log_.begun, 0);
  now_ += 9.0;
  readMiB(*s, 1);  // 66 % after 10.6 s: shown
  EXPECT_EQ(log_.begun, 1);
  EXPECT_EQ(log_.name, "document.hsyn");
  readMiB(*s, 1);  // a shown panel follows every new percentage
  EXPECT_EQ(log_.percents, (std::vector<int>{66, 77}));
  s->close();
  EXPECT_EQ(log_.ended, 1);
}

TEST_F(InputStreamFeedback, AnEarlyReadBelowHalfShowsThePanelAndACancelAbortsTheNextRead) {
  auto s = feedbackStream();
  now_ += 2.0;
  readMiB(*s, 2);  // 22 % after 2 s
  ASSERT_EQ(log_.begun, 1);
  log_.cancelNextRun = true;
  readMiB(*s, 1);  // the panel answers "cancelled"
  std::vector<uint8_t> buffer(16);
  try {
    s->read(buffer.data(), 16);
    ADD_FAILURE() << "no AbortException";
  } catch (const VLInputStream::AbortException& e) {
    EXPECT_STREQ(e.what(), "User aborted loading of file: document.hsyn");
  }
  EXPECT_EQ(log_.ended, 1);  // feedback went off with the exception
  // The button's action does the same.
  ASSERT_TRUE(s->open());
  s->doCancel();
  EXPECT_THROW(s->read(buffer.data(), 16), VLInputStream::AbortException);
}

TEST_F(InputStreamFeedback, AnEmptyFileIsAHundredPercentRead) {
  std::ofstream(dir_ / "empty");
  auto s = VLInputStream::inputStreamWithFileAtPath((dir_ / "empty").string(), fm_);
  ASSERT_TRUE(s->open());
  s->setClock([this] { return now_; });
  s->setFeedbackEnabled(true);
  uint8_t byte;
  EXPECT_EQ(s->read(&byte, 1), 0u);
  EXPECT_EQ(s->percentReported(), 100);
}

}  // namespace
