// labels: unit parser
// The bytes our client records produce and accept, against vectors a Python struct script
// computes from the published layouts (record_vectors.py).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/python_oracle.h"
#include "frontend/records/byte_order.h"
#include "frontend/records/client_form.h"
#include "base/record_bytes.h"

namespace ha {
namespace {

// Runs the record converters over byte vectors printed by the Python script and compares the
// results with the expected bytes. loadVectors parses the script's lines once for the suite; in
// each Vector, direction picks the table of converters and record the entry in it. The tables hide
// the different record types behind bytes-in, bytes-out functions, so one loop can serve them all.
// Two further tests convert there and back and compare with the input instead of the expected
// bytes.
struct Vector {
  std::string record, direction, form;
  Bytes given, expected;
};

// Takes two digits a byte, so "01f5" gives 0x01, 0xF5. The halved length drops an odd last digit,
// and a pair that starts with no hex digit makes stoul throw.
Bytes fromHex(const std::string& hex) {
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::vector<Vector> loadVectors() {
  std::vector<Vector> vectors;
  for (const std::string& line : test::runOracle("../frontend/records/record_vectors.py", {})) {
    std::istringstream fields(line);
    Vector v;
    std::string given, expected;
    // The fields are split at white space. A short line leaves the later strings empty, and they
    // become empty Bytes.
    fields >> v.record >> v.direction >> v.form >> given >> expected;
    v.given = fromHex(given);
    v.expected = fromHex(expected);
    vectors.push_back(std::move(v));
  }
  // With no vectors the narrow-after-widen loop would pass without comparing anything. EXPECT is
  // used because ASSERT cannot return from a function with a result.
  EXPECT_FALSE(vectors.empty()) << "the vector script gave nothing";
  return vectors;
}

// "be64i32": big-endian, 64-bit words, 32-bit inode numbers.
ClientForm parseForm(const std::string& tag) {
  // The parts are found by position: "be64i32" gives true, true, false. Any other text at a
  // position reads as false, and a tag shorter than five characters makes the last substr throw.
  return ClientForm{tag.substr(0, 2) == "be", tag.substr(2, 2) == "64", tag.substr(5, 2) == "64"};
}

// The size check is not fatal: a vector of the wrong length is reported and the conversion still
// goes on.
template <class T>
T recordOf(const Bytes& bytes) {
  EXPECT_EQ(bytes.size(), sizeof(T));
  return unpackageRecord<T>(bytes);
}

using Outbound = std::function<Bytes(const Bytes&, const ClientForm&)>;
using Inbound = std::function<Bytes(const Bytes&, const ClientForm&)>;
using RoundTrip = std::function<Bytes(const Bytes&)>;

// T must be named by the caller, since it decides how the native bytes are read. The lambda holds
// its own copy of fn, so it can outlive this call.
template <class T, class Fn>
Outbound out(Fn fn) {
  return [fn](const Bytes& native, const ClientForm& form) { return fn(recordOf<T>(native), form); };
}

// Needs no record type from the caller: what fn returns decides what packageRecord writes.
template <class Fn>
Inbound in(Fn fn) {
  return [fn](const Bytes& client, const ClientForm& form) { return packageRecord(fn(client, form)); };
}

// Host order to big-endian and back with the converters of the native form.
template <class T, class ToBE, class FromBE>
RoundTrip viaBigEndian(ToBE toBE, FromBE fromBE) {
  // Both converters work in place on one record. A field that only one of them swaps comes back
  // reversed; a field that both skip goes unnoticed here.
  return [toBE, fromBE](const Bytes& native) {
    T record = recordOf<T>(native);
    toBE(&record);
    fromBE(&record);
    return packageRecord(record);
  };
}

const std::map<std::string, Outbound>& outbound() {
  // Built on the first call and then shared. An entry added here needs an "out" vector too, or the
  // outbound test's size check fails.
  static const std::map<std::string, Outbound> table = {
      {"catalog", out<FSCatalogInfo>(catalogInfoToClient)},
      {"catalogblock", out<FSCatalogInfoBlock>(catalogInfoBlockToClient)},
      {"volume", out<FSVolumeInfo>(volumeInfoToClient)},
      {"parms", out<GetVolParmsInfoBuffer>(volParmsToClient)},
      {"item", out<LSItemInfoRecord>(itemInfoToClient)},
      {"stat", out<StructStat>(statToClient)},
      {"statfs", out<StructStatFS>(statFSToClient)},
      {"fsspec", out<FSSpec>(fsSpecToClient)},
      {"catpos", out<CatPositionRec>(catPositionToClient)},
      {"name", out<HFSUniStr255>(nameToClient)},
      {"nameblock", out<HFSUniStr255Block>(nameBlockToClient)},
      {"mountinfo", [](const Bytes& native, const ClientForm& form) { return volumeMountInfoToClient(native, form); }},
  };
  return table;
}

// Each name here must also be in outbound(), because the narrowing test looks up both tables with
// the same name.
const std::map<std::string, Inbound>& inbound() {
  static const std::map<std::string, Inbound> table = {
      {"catalog", in(catalogInfoFromClient)}, {"volume", in(volumeInfoFromClient)}, {"parms", in(volParmsFromClient)},
      {"item", in(itemInfoFromClient)},       {"stat", in(statFromClient)},         {"statfs", in(statFSFromClient)},
      {"catpos", in(catPositionFromClient)},  {"name", in(nameFromClient)},
  };
  return table;
}

// One suffix gives both function names: HA_PAIR(FSSpec, FSSpec) calls Convert_toBE_FSSpec, then
// Convert_fromBE_FSSpec.
#define HA_PAIR(T, name) viaBigEndian<T>([](T* r) { Convert_toBE_##name(r); }, [](T* r) { Convert_fromBE_##name(r); })

const std::map<std::string, RoundTrip>& roundTrips() {
  static const std::map<std::string, RoundTrip> table = {
      {"catalog", HA_PAIR(FSCatalogInfo, FSCatalogInfo)},
      {"catalogblock", HA_PAIR(FSCatalogInfoBlock, FSCatalogInfoBlock)},
      {"volume", HA_PAIR(FSVolumeInfo, FSVolumeInfo)},
      {"parms", HA_PAIR(GetVolParmsInfoBuffer, GetVolParmsInfoBuffer)},
      {"item", HA_PAIR(LSItemInfoRecord, LSItemInfoRecord)},
      {"stat", HA_PAIR(StructStat, StructStat)},
      {"statfs", HA_PAIR(StructStatFS, StructStatFS)},
      {"fsspec", HA_PAIR(FSSpec, FSSpec)},
      {"catpos", HA_PAIR(CatPositionRec, CatPositionRec)},
  };
  return table;
}

std::string context(const Vector& v) { return v.record + " " + v.direction + " " + v.form; }

class RecordVectors : public ::testing::Test {
 protected:
  // The script runs once for the suite, and the tests only read the shared vectors.
  static void SetUpTestSuite() { vectors_ = new std::vector<Vector>(loadVectors()); }
  static void TearDownTestSuite() { delete vectors_; }
  static std::vector<Vector>* vectors_;
};
std::vector<Vector>* RecordVectors::vectors_ = nullptr;

TEST_F(RecordVectors, OutboundBytesMatchForEveryClientForm) {
  std::set<std::string> seen;
  for (const Vector& v : *vectors_) {
    if (v.direction != "out") continue;
    // Stops at an unknown record name before at() would throw.
    ASSERT_TRUE(outbound().count(v.record)) << v.record;
    seen.insert(v.record);
    EXPECT_EQ(outbound().at(v.record)(v.given, parseForm(v.form)), v.expected) << context(v);
  }
  // The names seen are all in the table by now, so equal sizes mean that each entry had at least
  // one vector.
  EXPECT_EQ(seen.size(), outbound().size());
}

TEST_F(RecordVectors, InboundBytesBecomeTheNativeRecord) {
  std::set<std::string> seen;
  for (const Vector& v : *vectors_) {
    if (v.direction != "in") continue;
    ASSERT_TRUE(inbound().count(v.record)) << v.record;
    seen.insert(v.record);
    EXPECT_EQ(inbound().at(v.record)(v.given, parseForm(v.form)), v.expected) << context(v);
  }
  EXPECT_EQ(seen.size(), inbound().size());
}

// The inbound vectors hold only values the client's form carries, so widening and then
// narrowing again must give the client's bytes back.
TEST_F(RecordVectors, NarrowAfterWidenIsTheIdentity) {
  for (const Vector& v : *vectors_) {
    if (v.direction != "in") continue;
    const ClientForm form = parseForm(v.form);
    const Bytes native = inbound().at(v.record)(v.given, form);
    EXPECT_EQ(outbound().at(v.record)(native, form), v.given) << context(v);
  }
}

TEST_F(RecordVectors, FromBigEndianUndoesToBigEndian) {
  size_t checked = 0;
  for (const Vector& v : *vectors_) {
    // An "out" vector's given bytes are a native record, which is what these functions take.
    // Records without a converter pair, such as "mountinfo", are passed over.
    if (v.direction != "out" || !roundTrips().count(v.record)) continue;
    EXPECT_EQ(roundTrips().at(v.record)(v.given), v.given) << context(v);
    ++checked;
  }
  // Fails if the filter above let nothing through.
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace ha
