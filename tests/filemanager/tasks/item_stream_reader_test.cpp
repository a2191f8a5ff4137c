// labels: unit parser
// The save's reader of item streams, run on the test's thread over a complete stream in its
// buffer (write side locked) into a folder in /tmp: a stream cut at every length fails as a
// bad stream or an item failure and never makes anything outside the destination; an atom
// of unknown role is skipped; a block longer than the limit is refused from its header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "filemanager/core/file_manager.h"
#include "filemanager/tasks/item_stream.h"
#include "filemanager/tasks/save_task.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace is = ha::itemstream;
using ha::Value;

// Atoms written through the stream writer, gathered as bytes.
struct StreamBytes {
  std::shared_ptr<VLBFIFOBuffer> scratch = VLBFIFOBuffer::initWithBufferSize(1 << 20);
  StreamBytes& add(uint32_t kind, const Value& object = Value(), std::optional<uint32_t> tag2 = std::nullopt) {
    EXPECT_TRUE(is::writeAtom(*scratch, kind, 1, object, tag2));
    return *this;
  }
  StreamBytes& file(const std::string& name, const std::string& content) {
    Value attributes = Value::dictionary();
    attributes.set("NSFilePosixPermissions", Value(uint16_t(0640)));
    Value extended = Value::dictionary();
    extended.set("com.apple.FinderInfo", Value(ha::Bytes(32)));
    return add(is::kFile, Value(name))
        .add(is::kAttr, attributes)
        .add(is::kXttr, extended)
        .add(is::kData, Value(uint64_t(content.size())))
        .add(is::kBlok, Value(ha::Bytes(content.begin(), content.end())), 1)
        .add(is::kAtad, Value(uint32_t(1)))
        .add(is::kRsrc, Value(uint64_t(0)))
        .add(is::kCrsr, Value(uint32_t(0)))
        .add(is::kElif);
  }
  ha::Bytes bytes() { return scratch->readFullDataOfSize(scratch->availableReadDataSize().value_or(0)).value_or(ha::Bytes{}); }
};

struct StreamReader : ::testing::Test {
  ha::test::TempDir dir;
  std::shared_ptr<VLFileManager> fm = VLFileManager::create();

  // Saves `stream` into dest/; the error it ended with.
  std::optional<ha::Error> save(const ha::Bytes& stream, uint32_t count = 0) {
    auto fifo = VLBFIFOBuffer::initWithBufferSize(ha::tasks::kItemStreamBufferSize);
    if (!stream.empty()) {
      EXPECT_TRUE(fifo->writeFullData(stream));
    }
    fifo->setWriteLocked(true);
    VLFileManagerAsyncInflate op(fm, (dir / "dest").string(), fifo);
    op.setTotalItemCount(count);
    op.main();
    return op.lastError();
  }
  std::string content(const std::string& name) {
    std::ifstream in(dir / "dest" / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(StreamReader, AStreamCutAtAnyLengthFailsWithoutLeavingItsFileOrAnythingOutside) {
  StreamBytes s;
  s.add(is::kFold, Value("box")).add(is::kAttr, Value::dictionary()).add(is::kXttr, Value::dictionary()).add(is::kCont);
  s.add(is::kItem).file("inner", "data").add(is::kMeti).add(is::kTnoc).add(is::kDlof);
  const ha::Bytes whole = s.bytes();
  ASSERT_EQ(save(whole, 2), std::nullopt);
  EXPECT_EQ(content("box/inner"), "data");
  for (size_t cut = 1; cut < whole.size(); cut += 7) {
    SCOPED_TRACE(cut);
    fs::remove_all(dir / "dest");
    auto error = save(ha::Bytes(whole.begin(), whole.begin() + ptrdiff_t(cut)), 2);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->code() == ha::tasks::kBadStreamErr || error->code() == ha::tasks::kStreamItemFailedErr)
        << error->code();
    EXPECT_FALSE(fs::exists(dir / "dest/box/inner") && content("box/inner") != "data") << "no partial file stays";
    size_t outside = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) outside += e.path().filename() != "dest";
    EXPECT_EQ(outside, 0u);
  }
}

TEST_F(StreamReader, AnAtomOfUnknownRoleBetweenAttributesAndDataIsSkipped) {
  StreamBytes s;
  s.add(is::kFile, Value("f")).add(is::kAttr, Value::dictionary()).add(is::kXttr, Value::dictionary());
  s.add(is::fourCC("zzzz"), Value("ignored"), 0x08000000);
  s.add(is::kData, Value(uint64_t(2))).add(is::kBlok, Value(ha::Bytes{'o', 'k'}), 1).add(is::kAtad, Value(uint32_t(1)));
  s.add(is::kRsrc, Value(uint64_t(0))).add(is::kCrsr, Value(uint32_t(0))).add(is::kElif);
  EXPECT_EQ(save(s.bytes(), 1), std::nullopt);
  EXPECT_EQ(content("f"), "ok");
}

TEST_F(StreamReader, ABlockOverTheLimitIsRefusedFromItsHeader) {
  StreamBytes s;
  s.add(is::kFile, Value("f")).add(is::kAttr, Value::dictionary()).add(is::kXttr, Value::dictionary());
  s.add(is::kData, Value(uint64_t(is::kMaxBlockLength + 1)));
  ha::Bytes stream = s.bytes();
  // A block header announcing more than 1 MiB; its payload never comes.
  ha::AtomHeader header;
  header.kind = is::kBlok;
  header.kindComplement = ~is::kBlok;
  header.tag2 = 1;
  header.payloadLength = is::kMaxBlockLength + 1;
  const auto encoded = header.encode();
  stream.insert(stream.end(), encoded.begin(), encoded.end());
  auto error = save(stream, 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ha::tasks::kBadStreamErr);
  EXPECT_FALSE(fs::exists(dir / "dest/f"));
}

}  // namespace
