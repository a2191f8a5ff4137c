// labels: unit parser concurrency
#include "base/atom.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "base/console_log.h"
#include "base/fifo_buffer.h"
#include "base/fourcc.h"
#include "python_oracle.h"
#include "support/temp_dir.h"

using ha::AtomCompression;
using ha::AtomHeader;
using ha::AtomTrailer;
using ha::Bytes;
using ha::FourCC;
using ha::Value;

namespace {

constexpr uint32_t kFile = FourCC("file").value;
// The second tag has its top bit set, so a reader or writer that treated tags as signed numbers
// would show up.
constexpr uint32_t kTag1 = 7, kTag2 = 0xFFFFFFFE;

// The oracle's two objects (atom_oracle.py).
Bytes rawObject() {
  // 40 repeats of a 45-character sentence make 1800 bytes. The text must stay equal to the
  // oracle's, and its repetition lets each compression shrink it.
  std::string s;
  for (int i = 0; i < 40; ++i) s += "The quick brown fox jumps over the lazy dog. ";
  return Bytes(s.begin(), s.end());
}
// One entry for each kind of property-list value the tests compare, including a negative number
// and an empty dictionary. The 600-character note and the 256-byte blob repeat themselves, so the
// compressed form is shorter and the compression bits stay in the header.
Value dictObject() {
  std::string note;
  for (int i = 0; i < 50; ++i) note += "lorem ipsum ";
  Bytes blob;
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 64; ++b) blob.push_back(uint8_t(b));
  return Value::dictionary({{"name", Value("Quarterly Report.pdf")},
                            {"size", Value(int64_t(1234567))},
                            {"neg", Value(int64_t(-42))},
                            {"ratio", Value(0.5)},
                            {"flag", Value::boolean(true)},
                            {"tags", Value::array({Value("red"), Value("blue")})},
                            {"note", Value(note)},
                            {"blob", Value(blob)},
                            {"empty", Value::dictionary()}});
}
// Mode 0 stores raw bytes and so takes only data; the dictionary serves the property-list modes.
Value objectForMode(uint32_t mode) { return mode == 0 ? Value(rawObject()) : dictObject(); }

// Returns a closed stream that holds exactly these bytes. The write must come before the lock,
// because a locked stream refuses writes, and the lock lets a read past the end fail instead of
// waiting for more. Empty input still gets a buffer of one byte.
std::shared_ptr<VLBFIFOBuffer> fifoHolding(const Bytes& bytes) {
  auto f = VLBFIFOBuffer::initWithBufferSize(std::max<size_t>(bytes.size(), 1));
  if (!bytes.empty()) {
    EXPECT_TRUE(f->writeData(bytes));
  }
  f->setWriteLocked(true);
  return f;
}

// Takes everything left in the stream. Locking first marks the end of the data, so the stream
// can't be written to afterwards; an empty stream gives empty bytes.
Bytes drain(VLBFIFOBuffer& f) {
  f.setWriteLocked(true);
  return f.readData().value_or(Bytes());
}

Bytes readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The atom must hold at least a whole header, since the span is built without a length check.
AtomHeader headerOf(const Bytes& atom) {
  return AtomHeader::decode(std::span<const uint8_t, AtomHeader::kSize>(atom.data(), AtomHeader::kSize));
}

// Console log lines of the test, captured in a file.
class AtomLog : public ::testing::Test {
 protected:
  // Each test has its own directory, so logText() sees only the lines logged since the
  // redirection.
  void SetUp() override { ASSERT_TRUE(ha::redirectConsoleLoggingToPath((dir_ / "console.log").string())); }
  std::string logText() const {
    std::ifstream in(dir_ / "console.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ha::test::TempDir dir_;
};

}  // namespace

TEST(Atom, AnAtomWithoutObjectIs92Bytes) {
  auto f = VLBFIFOBuffer::initWithBufferSize(4096);
  ASSERT_TRUE(VLBAtom::writeAtomWithObject(Value(), kFile, 1, 2, *f, AtomCompression::kZLibBest));
  Bytes atom = drain(*f);
  // 52 bytes of header and 40 of trailer, with no payload between them. The requested compression
  // leaves no trace in the mode either, as there is nothing to compress.
  ASSERT_EQ(atom.size(), 92u);
  const AtomHeader h = headerOf(atom);
  EXPECT_TRUE(VLBAtom::isAtomHeaderValid(h));
  EXPECT_EQ(h.mode, 0u);
  EXPECT_EQ(h.payloadLength, 0u);
  // Every word little-endian: the magic reads "motA", the kind's bytes reversed.
  EXPECT_EQ(std::string(atom.begin(), atom.begin() + 4), "motA");
  EXPECT_EQ(std::string(atom.begin() + 8, atom.begin() + 12), "elif");
  // The trailer starts right after the header here. Its magic reads forwards in the stream, so as
  // a number it is the byte-reversed magic of the header.
  EXPECT_EQ(std::string(atom.begin() + 52, atom.begin() + 56), "Atom");

  std::optional<VLBAtom> back = VLBAtom::readAtomFromStream(*fifoHolding(atom));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->atomRepresentedObject().isNull());
  EXPECT_EQ(back->atomKind(), kFile);
  EXPECT_EQ(back->atomTag1(), 1u);
  EXPECT_EQ(back->atomTag2(), 2u);
}

TEST(Atom, ReadsGoldenAtomsOfThePythonOracle) {
  ha::test::TempDir dir;
  // The oracle fills the directory with one file for each pair of mode and compression, named like
  // m2-c1.atom, before the loop reads them.
  ASSERT_EQ(ha::test::runOracleLine("atom_oracle.py", {"write", dir.path().string()}), "failures: 0");
  for (uint32_t mode : {0u, 2u, 3u}) {
    for (uint32_t compression : {0u, 1u, 2u, 3u}) {
      const std::string name = "m" + std::to_string(mode) + "-c" + std::to_string(compression) + ".atom";
      SCOPED_TRACE(name);
      auto f = fifoHolding(readFile(dir / name));
      std::optional<VLBAtom> atom = VLBAtom::initFromStream(*f);
      ASSERT_TRUE(atom);
      EXPECT_EQ(atom->atomKind(), kFile);
      EXPECT_EQ(atom->atomTag1(), kTag1);
      EXPECT_EQ(atom->atomTag2(), kTag2);
      // The compression sits in the top four bits: mode 2 with compression 3 gives 0x30000002. The
      // shift binds tighter than the "or".
      EXPECT_EQ(atom->serializedDataMode(), mode | compression << 28);
      EXPECT_TRUE(atom->atomRepresentedObject().isEqual(objectForMode(mode)))
          << atom->atomRepresentedObject().describe();
      // The read must take the trailer too, or the next atom in a stream would start at the wrong
      // byte.
      EXPECT_TRUE(f->depleated());
    }
  }
}

TEST(Atom, ThePythonOracleReadsOurAtoms) {
  ha::test::TempDir dir;
  // The default mode is shared by all atoms of the process, so it is put back after the loop;
  // DataIsAlwaysWrittenRaw below expects to find 2.
  const uint32_t saved = VLBAtom::defaultSerializedDataMode();
  for (uint32_t mode : {0u, 2u, 3u}) {
    for (uint32_t compression : {0u, 1u, 2u, 3u}) {
      VLBAtom::setDefaultSerializedDataMode(mode);
      // Nothing reads while the atom is written, so the buffer has to hold all of it; a full
      // buffer would leave the writer waiting.
      auto f = VLBFIFOBuffer::initWithBufferSize(1 << 16);
      ASSERT_TRUE(VLBAtom::writeAtomWithObject(objectForMode(mode), kFile, kTag1, kTag2, *f, compression << 28));
      writeFile(dir / ("ours-m" + std::to_string(mode) + "-c" + std::to_string(compression) + ".atom"), drain(*f));
    }
  }
  VLBAtom::setDefaultSerializedDataMode(saved);
  std::vector<std::string> report = ha::test::runOracle("atom_oracle.py", {"check", dir.path().string()});
  // The whole report is compared as one string, so a failure prints every line the oracle gave.
  std::string all;
  for (const std::string& line : report) all += line + "\n";
  EXPECT_EQ(all, "failures: 0\n");
}

TEST(Atom, DataIsAlwaysWrittenRaw) {
  auto f = VLBFIFOBuffer::initWithBufferSize(1 << 16);
  // The default asks for a binary property list, which makes the mode 0 found in the header below
  // a choice made for data.
  ASSERT_EQ(VLBAtom::defaultSerializedDataMode(), 2u);
  ASSERT_TRUE(VLBAtom::writeAtomWithObject(Value(rawObject()), kFile, 0, 0, *f));
  Bytes atom = drain(*f);
  EXPECT_EQ(headerOf(atom).mode, 0u);
  std::optional<VLBAtom> back = VLBAtom::initFromStream(*fifoHolding(atom));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->atomRepresentedObject(), Value(rawObject()));
}

TEST(Atom, CompressionIsDroppedWhenItDoesNotShrinkThePayload) {
  Bytes noise(64);
  // Bytes with little repetition, so that a compressed block comes out no shorter than the 64
  // bytes it replaces.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 167 + (i * i) % 251);
  struct Case {
    Value object;
    uint32_t compression;
    uint32_t headerMode;
  };
  // The header must name the compression really used, since the reader picks its decoder from it.
  // An unknown compression is dropped when writing, while the same bits in a header that is read
  // are refused.
  const Case cases[] = {
      {dictObject(), AtomCompression::kZLibFast, 2 | AtomCompression::kZLibFast},
      {dictObject(), AtomCompression::kLZ4, 2 | AtomCompression::kLZ4},
      {dictObject(), 0x40000000, 2},                  // not a compression the writer knows: uncompressed
      {Value(noise), AtomCompression::kZLibFast, 0},  // the block would be longer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compression);
    auto f = VLBFIFOBuffer::initWithBufferSize(1 << 16);
    ASSERT_TRUE(VLBAtom::writeAtomWithObject(c.object, kFile, 0, 0, *f, c.compression));
    Bytes atom = drain(*f);
    EXPECT_EQ(headerOf(atom).mode, c.headerMode);
    std::optional<VLBAtom> back = VLBAtom::initFromStream(*fifoHolding(atom));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->atomRepresentedObject().isEqual(c.object));
  }
}

TEST(Atom, ArchiveModesRoundTrip) {
  for (uint32_t mode : {1u, 4u, 200u, 1u | AtomCompression::kLZ4, 4u | AtomCompression::kZLibBest}) {
    SCOPED_TRACE(mode);
    VLBAtom atom(dictObject(), kFile, 3, 4);
    // The mode is set on the atom itself, so the process-wide default stays as it is.
    atom.setSerializedDataMode(mode);
    auto f = VLBFIFOBuffer::initWithBufferSize(1 << 16);
    ASSERT_TRUE(atom.writeToStream(*f));
    Bytes bytes = drain(*f);
    // The mode comes back unchanged, compression bits included, also for the number 200.
    EXPECT_EQ(headerOf(bytes).mode, mode);
    std::optional<VLBAtom> back = VLBAtom::initFromStream(*fifoHolding(bytes));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->atomRepresentedObject().isEqual(dictObject())) << back->atomRepresentedObject().describe();
  }
}

TEST(Atom, WritingFailsWithoutWritingWhenTheObjectCannotBeSerialised) {
  auto f = VLBFIFOBuffer::initWithBufferSize(4096);
  VLBAtom raw(dictObject(), kFile, 0, 0);
  raw.setSerializedDataMode(0);  // raw mode needs data
  EXPECT_FALSE(raw.writeToStream(*f));
  VLBAtom url(Value::url("file:///tmp"), kFile, 0, 0);  // no property-list form
  EXPECT_FALSE(url.writeToStream(*f));
  // Serialisation comes before the first byte goes out: not even a header may remain, or the
  // reader would take what follows for its payload.
  EXPECT_FALSE(f->isDataAvailable());
  f->setWriteLocked(true);
  // An atom without object needs no serialisation, so here only the write lock can be the cause of
  // the failure.
  EXPECT_FALSE(VLBAtom::writeAtomWithObject(Value(), kFile, 0, 0, *f));
}

TEST(Atom, ReverseFourBytesTurnsAnOpeningKindIntoItsClosingKind) {
  // As numbers, 0x66696C65 becomes 0x656C6966. Reversing twice gives the opening kind again.
  EXPECT_EQ(VLBAtom::reverseFourBytes(FourCC("file").value), FourCC("elif").value);
  EXPECT_EQ(VLBAtom::reverseFourBytes(FourCC("fold").value), FourCC("dlof").value);
}

TEST_F(AtomLog, ABadHeaderLeavesTheStreamUntouched) {
  // 200 bytes are enough for a whole header, so the refusal comes from the content and not from
  // the length.
  Bytes notAnAtom(200, 0x41);
  auto f = fifoHolding(notAnAtom);
  EXPECT_FALSE(VLBAtom::initFromStream(*f));
  // The header is checked before anything is consumed, so the caller can still read the bytes in
  // another way.
  EXPECT_EQ(f->availableReadDataSize(), 200u);
  EXPECT_NE(logText().find("<Error:> Could not instantiate VLBAtom. Stream is corrupt."), std::string::npos);
  // A stream that ends before a whole header returns at once as well.
  auto shortStream = fifoHolding(Bytes(10, 0));
  EXPECT_FALSE(VLBAtom::initFromStream(*shortStream));
  EXPECT_EQ(shortStream->availableReadDataSize(), 10u);
}

TEST_F(AtomLog, RefusedPayloadsFailTheReadWithTheLogLine) {
  // A marker in the payload shows that no stream byte reaches the log.
  const std::string secret = "SECRET-FILE-CONTENT";
  // Builds an atom by hand, as the writer would not produce these. The declared length is separate
  // from the payload's real size so that the two can disagree; the kind's complement is set to
  // match, leaving the case's own defect as the cause of the refusal.
  auto atomWith = [&](uint32_t mode, Bytes payload, uint32_t declaredLength) {
    AtomHeader h;
    h.kind = kFile;
    h.kindComplement = ~kFile;
    h.mode = mode;
    h.payloadLength = declaredLength;
    const auto head = h.encode();
    const auto tail = AtomTrailer().encode();
    Bytes atom(head.size() + payload.size() + tail.size());
    std::copy(head.begin(), head.end(), atom.begin());
    std::copy(payload.begin(), payload.end(), atom.begin() + head.size());
    std::copy(tail.begin(), tail.end(), atom.end() - tail.size());
    return atom;
  };
  const Bytes secretBytes(secret.begin(), secret.end());
  Bytes zlibOfSecret;  // a valid zlib block of the secret, declaring a size beyond the limit
  {
    auto f = VLBFIFOBuffer::initWithBufferSize(4096);
    ASSERT_TRUE(VLBAtom::writeAtomWithObject(Value(Bytes(4000, 'x')), kFile, 0, 0, *f, AtomCompression::kZLibBest));
    Bytes atom = drain(*f);
    // Cuts the 52-byte header and the 40-byte trailer off, which leaves the bare compressed block.
    // It expands to 4000 "x" bytes.
    zlibOfSecret.assign(atom.begin() + 52, atom.end() - 40);
  }
  Bytes badTrailer = atomWith(0, secretBytes, uint32_t(secret.size()));
  // The trailer begins 40 bytes before the end; one flipped bit in its first byte must be enough
  // to refuse the atom.
  badTrailer[badTrailer.size() - 40] ^= 1;

  struct Case {
    const char* name;
    Bytes atom;
    bool untouched;  // refused from the header alone
  };
  // The first two cases fail on the header's numbers alone: one byte over 64 MiB, and compression
  // bits 4. The others fail after the payload has been read. In the last, 1000 bytes are declared
  // but only 19 of payload and 40 of trailer follow.
  const Case cases[] = {
      {"length over the limit", atomWith(0, secretBytes, 64u * 1024 * 1024 + 1), true},
      {"unknown compression", atomWith(0x40000000, secretBytes, uint32_t(secret.size())), true},
      {"undecodable property list", atomWith(2, secretBytes, uint32_t(secret.size())), false},
      {"undecodable archive", atomWith(4, secretBytes, uint32_t(secret.size())), false},
      {"LZ4 bits over a zlib block", atomWith(0x10000000, zlibOfSecret, uint32_t(zlibOfSecret.size())), false},
      {"bad trailer", badTrailer, false},
      {"payload cut short", atomWith(0, secretBytes, 1000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = fifoHolding(c.atom);
    EXPECT_FALSE(VLBAtom::initFromStream(*f));
    // Once the payload has been read the position is not fixed by this test, so only refusals from
    // the header are checked for it.
    if (c.untouched) {
      EXPECT_EQ(f->availableReadDataSize(), c.atom.size());
    }
  }
  // Decompression is bounded too: 4000 bytes declared, 3999 allowed.
  VLBAtom::setMaxPayloadLength(3999);
  // The compressed block is far shorter than 3999 bytes and passes the length check, so it is the
  // expanded size that is refused. The limit is shared by the process and is reset right after.
  auto f = fifoHolding(atomWith(AtomCompression::kZLibBest, zlibOfSecret, uint32_t(zlibOfSecret.size())));
  EXPECT_FALSE(VLBAtom::initFromStream(*f));
  VLBAtom::setMaxPayloadLength(VLBAtom::kDefaultMaxPayloadLength);

  const std::string log = logText();
  size_t lines = 0;
  for (size_t at = 0;
       (at = log.find("<Error:> Could not instantiate VLBAtom. Stream is corrupt.", at)) != std::string::npos; ++at)
    ++lines;
  // One line for each of the seven cases and one for the read under the lowered limit, eight in
  // all: a refusal logs exactly once.
  EXPECT_EQ(lines, std::size(cases) + 1);
  // 19 is the length of the marker text, so the log gives the numbers of the header without the
  // payload.
  EXPECT_NE(log.find("mode 0x40000000, payload length 19"), std::string::npos);
  EXPECT_NE(log.find("Read offset : "), std::string::npos);  // the stream's state
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

TEST(Atom, AnItemStreamCrossesAFIFOBetweenTwoThreads) {
  // Payloads larger than the buffer make both sides wait on each other.
  auto f = VLBFIFOBuffer::initWithBufferSize(64 * 1024);
  constexpr int kItems = 40;
  // Each size and fill byte follows from the index, so the reader can rebuild what it expects:
  // item 0 is empty and item 39 has 308841 bytes before compression.
  auto payloadFor = [](int i) { return Value(Bytes(size_t(i) * 7919, uint8_t(i))); };
  // Each item is a data atom followed by a closing atom of the reversed kind, both tagged with its
  // index. The future is declared after the stream, so its destructor waits for the thread while
  // the stream still exists.
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kItems; ++i) {
      if (!VLBAtom::writeAtomWithObject(payloadFor(i), kFile, uint32_t(i), 0, *f, AtomCompression::kLZ4)) return false;
      if (!VLBAtom::writeAtomWithObject(Value::dictionary({{"i", Value(i)}}), VLBAtom::reverseFourBytes(kFile),
                                        uint32_t(i), 0, *f))
        return false;
    }
    // The lock is the end mark: without it the reader would wait for another atom after the last
    // item.
    f->setWriteLocked(true);
    return true;
  });
  int items = 0;
  for (;;) {
    // The producer may close the stream after any read: only a read that finds nothing
    // on a closed, empty stream ends the loop.
    std::optional<VLBAtom> data = VLBAtom::readAtomFromStream(*f);
    if (!data) {
      EXPECT_TRUE(f->depleated());
      break;
    }
    // A data atom without its closing atom is an error, so the end of the stream is accepted only
    // at the read above.
    std::optional<VLBAtom> item = VLBAtom::readAtomFromStream(*f);
    ASSERT_TRUE(item);
    EXPECT_EQ(data->atomTag1(), uint32_t(items));
    // Empty data makes an atom without object.
    EXPECT_EQ(data->atomRepresentedObject(), items == 0 ? Value() : payloadFor(items));
    EXPECT_EQ(item->atomKind(), VLBAtom::reverseFourBytes(kFile));
    EXPECT_EQ(item->atomRepresentedObject().find("i")->intValue(), items);
    ++items;
  }
  // get() waits for the thread and reports whether all its writes succeeded; the count then shows
  // that no item was lost.
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(items, kItems);
}
