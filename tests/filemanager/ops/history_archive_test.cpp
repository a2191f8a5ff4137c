// labels: unit
// The archived history query: its bytes as the sequential archiver writes them (class
// chain, one dictionary, unsigned 64-bit IDs), the round trip with a new identifier, and a
// query without a tree that has no "fse05".
#include <gtest/gtest.h>

#include "base/archive/sequential_archive.h"
#include "filemanager/ops/history_query.h"

using namespace ha;

namespace {

std::shared_ptr<VLFFSEventQuery> withTree() {
  auto q = std::make_shared<VLFFSEventQuery>();
  q->inputPath = "/v/a/";
  q->monitoredPath = "/v/a";
  q->monitoredDeviceGUID = "D";
  q->mountPoint = "/v/";
  q->relativeBasePath = "a";
  q->startEventID = 7;
  q->endEventID = 0x100000000ull;
  q->caseSensitiveFileSystem = true;
  ChangeTreeNode tree;
  tree.children["a"].changed = true;
  q->setTree(tree);
  return q;
}

std::shared_ptr<VLFFSEventQuery> newBase() {
  auto q = std::make_shared<VLFFSEventQuery>();
  q->startEventID = q->endEventID = 5;
  q->aggressiveMode = true;
  return q;
}

struct HistoryArchive : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(VLFFSEventQuery::registerArchiveClass()); }
};

std::string hex(const Bytes& b) {
  std::string out;
  char two[4];
  for (uint8_t c : b) std::snprintf(two, sizeof two, "%02x", c), out += two;
  return out;
}

// The archive's header and the object's class with its superclasses.
const std::string kChain =
    "040b73747265616d747970656481e803"  // "streamtyped", system 1000
    "84014084"  // an object
    "84840f564c4646534576656e74517565727900"  // class VLFFSEventQuery, version 0
    "848409564c424f626a65637400"  // superclass VLBObject, version 0
    "8484084e534f626a65637400"  // superclass NSObject, version 0; end of chain
    ;

TEST_F(HistoryArchive, QueriesArchiveToTheseBytes) {
  // Then one "@" group: an NSMutableDictionary of 13 (7) keys, in key order, each an
  // NSString key and its value; the IDs as 'Q' numbers, the flags as 'c'.
  EXPECT_EQ(hex(*archiveSequential(Value::object(withTree()))), kChain +
      "8592848484134e534d757461626c6544696374696f6e6172790084840c4e5344"
      "696374696f6e61727900958401690d92848484084e53537472696e6701958401"
      "2b0566736530318692849a9a042f762f618692849a9a06667365303169869284"
      "9a9a052f762f612f8692849a9a0566736530328692849a9a01448692849a9a05"
      "66736530338692849a9a032f762f8692849a9a0566736530348692849a9a0161"
      "8692849a9a05667365303586928497980192a3928497980192849a9a062f2f6e"
      "6463688692849a9a012a86868692849a9a0566736530368692848484084e534e"
      "756d626572008484074e5356616c7565009584012a848401519e078692849a9a"
      "056673653037869284ab9dad9e8700000000010000008692849a9a0566736530"
      "38869284ab9d848401639f008692849a9a056673653039869284ab9db29f0186"
      "92849a9a056673653130869284ab9db29f008692849a9a056673653131869284"
      "ab9db29f008692849a9a056673653132869284ab9db29f00868686");
  EXPECT_EQ(hex(*archiveSequential(Value::object(newBase()))), kChain +
      "8592848484134e534d757461626c6544696374696f6e6172790084840c4e5344"
      "696374696f6e61727900958401690792848484084e53537472696e6701958401"
      "2b0566736530368692848484084e534e756d626572008484074e5356616c7565"
      "009584012a848401519e058692849a9a0566736530378692849c9d9e9e058692"
      "849a9a0566736530388692849c9d848401639f008692849a9a05667365303986"
      "92849c9da39f008692849a9a0566736531308692849c9da39f008692849a9a05"
      "66736531318692849c9da39f018692849a9a0566736531328692849c9da39f00"
      "868686");
}

TEST_F(HistoryArchive, ADecodedQueryHasANewIdentifierAndTheSameContent) {
  for (const auto& q : {withTree(), newBase()}) {
    auto bytes = archiveSequential(Value::object(q));
    ASSERT_TRUE(bytes);
    auto decoded = unarchiveSequential(*bytes);
    ASSERT_TRUE(decoded && decoded->isObject());
    auto back = std::dynamic_pointer_cast<VLFFSEventQuery>(decoded->objectValue());
    ASSERT_TRUE(back);
    EXPECT_NE(back->identifier(), q->identifier());
    EXPECT_TRUE(back->isEqualTo(*q));
    EXPECT_EQ(back->hasTree(), q->hasTree());
    EXPECT_EQ(back->testForChangeAtPath("/v/a"), q->testForChangeAtPath("/v/a"));
  }
  const auto keys = newBase()->archiveDictionary();
  EXPECT_FALSE(keys.count("fse05"));
  EXPECT_FALSE(keys.count("fse01"));
  EXPECT_TRUE(keys.at("fse06").isUnsigned());
  EXPECT_EQ(keys.at("fse06").numType(), NumType::ULongLong);
}

TEST_F(HistoryArchive, ATruncatedOrForeignArchiveDecodesToNoQuery) {
  auto bytes = *archiveSequential(Value::object(withTree()));
  for (size_t cut : {size_t(10), bytes.size() / 2, bytes.size() - 1}) {
    auto decoded = unarchiveSequential(Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut)));
    EXPECT_FALSE(decoded && decoded->isObject()) << cut;
  }
}

}  // namespace
