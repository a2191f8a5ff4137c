// labels: unit
// Records as data and the serialization modes (checked with Python's plistlib and the
// archive codec).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "../console_capture.h"
#include "base/archive/sequential_archive.h"
#include "base/plist.h"
#include "filemanager/ops/records.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

using namespace ha;

namespace {

// Fills a record with bytes that differ from their neighbours, so a shifted or partial copy
// shows.
template <class T>
T patterned() {
  T record;
  // Every byte is written through a byte pointer, padding included, so T has to be a plain record
  // with no constructor or pointer of its own to damage. Byte 0 is 3, byte 1 is 10 and byte 36 is
  // 255; byte 37 wraps round to 6.
  auto* p = reinterpret_cast<uint8_t*>(&record);
  for (size_t i = 0; i < sizeof record; ++i) p[i] = uint8_t(i * 7 + 3);
  return record;
}

// T is deduced from the packaging function's signature, so a caller names just the function and
// the size.
template <class T>
void expectRoundTrip(Bytes (*package)(const T&), size_t size) {
  const T original = patterned<T>();
  const Bytes data = package(original);
  // The comparisons below read `size` bytes, so a shorter result has to stop here. The assertion
  // leaves only this helper; the caller still goes on to the next record.
  ASSERT_EQ(data.size(), size);
  EXPECT_EQ(std::memcmp(data.data(), &original, size), 0);
  T back{};
  ops::unpackageData(data, &back);
  EXPECT_EQ(std::memcmp(&back, &original, size), 0);
}

TEST(RecordPackaging, EachRecordTravelsAsAByteCopyOfItsNativeSize) {
  // The sizes are written as numbers, not as sizeof, so a changed field or padding fails here even
  // when the copy there and back still agrees with itself.
  expectRoundTrip(&ops::packageFSCatalogInfo, 148);
  expectRoundTrip(&ops::packageFSCatalogInfoBlock, 2368);
  expectRoundTrip(&ops::packageFSVolumeInfo, 128);
  expectRoundTrip(&ops::packageGetVolParmsInfoBuffer, 44);
  expectRoundTrip(&ops::packageLSItemInfoRecord, 20);
  expectRoundTrip(&ops::packageStuctStat, 144);
  expectRoundTrip(&ops::packageStuctStatFS, 2168);
}

TEST(RecordPackaging, ShortDataFillsWhatItHoldsAndNeverReadsBeyond) {
  // Starting from the pattern and not from zeros is what shows that the bytes beyond the data are
  // cleared: the hint held pattern bytes before and must read 0 afterwards.
  FSCatalogInfo info = patterned<FSCatalogInfo>();
  ops::unpackageData(Bytes{0x34, 0x12}, &info);
  EXPECT_EQ(info.nodeFlags, 0x1234);
  EXPECT_EQ(info.textEncodingHint, 0u);
}

// What the oracle expects. A property list reads every integer below 2^63 back as a 64-bit
// one, so the sample read from one has those.
template <class Int = int32_t>
Value sample() {
  Value::Dictionary d;
  d["name"] = Value("Grüße \U0001F389");
  d["count"] = Value(Int(5));
  d["ratio"] = Value(0.5);
  d["flag"] = Value::boolean(true);
  d["blob"] = Value(Bytes{0x00, 0x01, 0xff});
  d["when"] = Value::date(86400.0);
  d["list"] = Value(Value::Array{Value(Int(1)), Value("two")});
  // 2^63 + 1 is too large for a signed 64-bit integer, so it stays unsigned whichever Int the
  // sample is built with.
  d["huge"] = Value((uint64_t(1) << 63) + 1);
  return Value(std::move(d));
}

class SerializationModes : public ::testing::Test {
 protected:
  int oracle(const std::string& action, const std::string& arg, const std::string& path) {
    // The action and the argument go to the shell unquoted, so each must be a single plain word;
    // the paths are quoted and may hold spaces. Only a result of 0 means the script ran and
    // agreed.
    const std::string cmd = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR +
                            "/tests/filemanager/ops/serialization_oracle.py' " + action + " " + arg + " '" + path + "'";
    return std::system(cmd.c_str());
  }
  std::string write(const std::string& name, const Bytes& data) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the path is handed to Python.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return path;
  }
  Bytes read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives empty bytes and no error, which is why callers assert
    // first that the oracle wrote it.
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  test::TempDir dir_;
};

TEST_F(SerializationModes, Modes1And2WritePropertyListsThatPlistlibReads) {
  for (int32_t mode : {1, 2}) {
    auto data = ops::serializedObject(sample(), mode);
    ASSERT_TRUE(data) << mode;
    EXPECT_EQ(oracle("check", std::to_string(mode), write("m" + std::to_string(mode), *data)), 0) << mode;
  }
}

TEST_F(SerializationModes, EveryOtherModeWritesTheSequentialArchive) {
  // The values lie on both sides of 1 and 2, a negative one included, so the archive is the
  // fallback and not the meaning of 0 alone.
  for (int32_t mode : {0, 3, -1}) {
    auto data = ops::serializedObject(sample(), mode);
    ASSERT_TRUE(data) << mode;
    // Compared with the 32-bit sample, since the archive keeps the integer width that a property
    // list loses.
    EXPECT_EQ(unarchiveSequential(*data), sample()) << mode;
    EXPECT_EQ(ops::unserializedData(*data, mode), sample()) << mode;
  }
}

TEST_F(SerializationModes, PropertyListModesReadEitherForm) {
  // Python writes both files, so the reader is tested on data that this code's own writer did not
  // produce.
  ASSERT_EQ(oracle("write", "xml", (dir_ / "x").string()), 0);
  ASSERT_EQ(oracle("write", "binary", (dir_ / "b").string()), 0);
  for (int32_t mode : {1, 2})
    for (const char* file : {"x", "b"})
      EXPECT_EQ(ops::unserializedData(read((dir_ / file).string()), mode), sample<int64_t>()) << mode << file;
}

TEST_F(SerializationModes, TheManagersModeChoosesTheForm) {
  auto fm = VLFileManager::create();
  // The mode is set on the manager alone; neither call below is given one, so both must take it
  // from the settings.
  fm->updateSettings([](VLFileManager::Settings& s) { s.serializedDataMode = 2; });
  auto data = ops::serializedObject(*fm, sample());
  ASSERT_TRUE(data);
  EXPECT_EQ(oracle("check", "2", write("fm", *data)), 0);
  EXPECT_EQ(ops::unserializedData(*fm, *data), sample<int64_t>());
}

TEST_F(SerializationModes, AValueNoPropertyListHoldsGivesNothingQuietly) {
  test::ConsoleCapture log;
  Value::Dictionary d;
  d["link"] = Value::url("file:///tmp");
  for (int32_t mode : {1, 2}) EXPECT_FALSE(ops::serializedObject(Value(d), mode)) << mode;
  EXPECT_FALSE(ops::unserializedData(Bytes{'n', 'o', 'p', 'e'}, 1));
  EXPECT_TRUE(log.linesContaining("<Error:>").empty());
}

TEST_F(SerializationModes, AnArchiveThatCannotBeReadGivesNothingAndTheExceptionLine) {
  test::ConsoleCapture log;
  EXPECT_FALSE(ops::unserializedData(Bytes{'n', 'o', 'p', 'e'}, 0));
  Value::Dictionary d;
  d["uid"] = Value::uid(3);  // no archive holds a UID
  EXPECT_FALSE(ops::serializedObject(Value(d), 0));
  // The capture keeps the order of the calls: the failed read comes first and the failed write
  // second. The count is asserted before the lines are indexed.
  auto lines = log.linesContaining("<Error:> Exception: NSInvalidArgumentException raised in ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("raised in unserializedData:withSerializedDataMode:, reason: "), std::string::npos);
  EXPECT_NE(lines[1].find("raised in serializedObject:withSerializedDataMode:, reason: "), std::string::npos);
}

}  // namespace
