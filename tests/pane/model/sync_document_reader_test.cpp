// labels: unit parser
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/archive/sequential_archive.h"
#include "pane/model/sync_document_reader.h"
#include "pane/model/volume_model_fixture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace ha::test {
namespace {

using pane::VolumeSpecifierPtr;

// Stand-ins for the sync client's classes: a target holds one specifier, a synchronizer
// its two targets, each written as one object.
struct StandInTarget : Archivable, pane::SyncDocumentTarget {
  // May be null: that is how the tests make a target without a volume, and such a target is still
  // written and read back as an object.
  VolumeSpecifierPtr specifier;
  std::string archiveClassName() const override { return "StandInTarget"; }
  bool isEqualTo(const Archivable& o) const override { return &o == this; }
  VolumeSpecifierPtr volumeSpecifier() const override { return specifier; }
};

struct StandInSynchronizer : Archivable, pane::SyncDocumentSynchronizer {
  std::shared_ptr<StandInTarget> left, right;
  std::string archiveClassName() const override { return "StandInSynchronizer"; }
  bool isEqualTo(const Archivable& o) const override { return &o == this; }
  std::shared_ptr<pane::SyncDocumentTarget> leftTarget() const override { return left; }
  std::shared_ptr<pane::SyncDocumentTarget> rightTarget() const override { return right; }
};

// A null pointer becomes an empty Value, so the encoders still write something in its place and
// the decoder's reads stay in step with the writes.
Value objectOrNull(std::shared_ptr<Archivable> o) { return o ? Value::object(std::move(o)) : Value(); }

void registerStandIns() {
  // The registry is shared by the whole process while SetUp runs before each test, so only the
  // first call registers. Finding the target class is taken to mean that both are there, as they
  // are registered together below.
  if (ArchiveRegistry::shared().find("StandInTarget")) return;
  ArchiveClass target;
  target.chain = {{"StandInTarget", 0}, {"NSObject", 0}};
  target.encodeSequential = [](const Archivable& o, SequentialArchiveWriter& w) {
    return w.writeObject(objectOrNull(static_cast<const StandInTarget&>(o).specifier));
  };
  // A failed read gives up the whole object, but an object of another class only leaves the
  // specifier null, through the dynamic cast. Hence a target lacking a volume decodes
  // successfully.
  target.decodeSequential = [](SequentialArchiveReader& r) -> std::shared_ptr<Archivable> {
    auto v = r.readObject();
    if (!v) return nullptr;
    auto t = std::make_shared<StandInTarget>();
    t->specifier = std::dynamic_pointer_cast<pane::VolumeSpecifier>(v->objectValue());
    return t;
  };
  // The keyed hooks report failure: these classes are written and read in sequential form alone.
  target.encodeKeyed = [](const Archivable&, KeyedArchiveWriter&) { return false; };
  target.decodeKeyed = [](KeyedArchiveReader&) -> std::shared_ptr<Archivable> { return nullptr; };
  ASSERT_TRUE(pane::registerSyncDocumentClass(target));

  ArchiveClass synchronizer;
  synchronizer.chain = {{"StandInSynchronizer", 0}, {"NSObject", 0}};
  // Left is written before right, and the && stops at the first failed write. The format has no
  // names for the two, so the decoder must read in this same order.
  synchronizer.encodeSequential = [](const Archivable& o, SequentialArchiveWriter& w) {
    const auto& s = static_cast<const StandInSynchronizer&>(o);
    return w.writeObject(objectOrNull(s.left)) && w.writeObject(objectOrNull(s.right));
  };
  synchronizer.decodeSequential = [](SequentialArchiveReader& r) -> std::shared_ptr<Archivable> {
    auto s = std::make_shared<StandInSynchronizer>();
    // The declarators of one declaration are evaluated in turn, so left is read first, matching
    // the encoder. Both reads are checked before either value is used.
    auto left = r.readObject(), right = r.readObject();
    if (!left || !right) return nullptr;
    s->left = std::dynamic_pointer_cast<StandInTarget>(left->objectValue());
    s->right = std::dynamic_pointer_cast<StandInTarget>(right->objectValue());
    return s;
  };
  // The target's keyed hooks can be shared because they ignore their arguments and capture
  // nothing.
  synchronizer.encodeKeyed = target.encodeKeyed;
  synchronizer.decodeKeyed = target.decodeKeyed;
  ASSERT_TRUE(pane::registerSyncDocumentClass(synchronizer));
}

class SyncDocumentReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useKeyTexts();
    registerStandIns();
    fm_ = fakeWith({dataVolume()});
  }

  // Every specifier is made from the same fake volume and then given its own name, so the left and
  // right ones differ in name and can be told apart after the round trip.
  VolumeSpecifierPtr specifierNamed(const std::string& name) {
    auto spec = pane::VolumeSpecifier::withPath("/media/data", fm_);
    spec->updateFields([&](pane::VolumeSpecifierFields& f) { f.volumeName = name; });
    return spec;
  }

  // The payload of a document whose targets hold these specifiers (none: no target).
  Bytes payload(VolumeSpecifierPtr left, VolumeSpecifierPtr right, bool withTargets = true) {
    auto s = std::make_shared<StandInSynchronizer>();
    if (withTargets) {
      s->left = std::make_shared<StandInTarget>();
      s->left->specifier = std::move(left);
      s->right = std::make_shared<StandInTarget>();
      s->right->specifier = std::move(right);
    }
    // The document's root is a dictionary with the synchronizer under this key; the malformed
    // cases below replace the root or the key.
    auto bytes = archiveSequential(Value(Value::Dictionary{{"synchronizer", Value::object(s)}}));
    EXPECT_TRUE(bytes);
    return bytes.value_or(Bytes{});
  }

  // A document with a header made by Python's struct.
  std::string document(const Bytes& body, const std::string& version = "1024", const std::string& size = "actual",
                       const std::string& magic = "vell") {
    // The payload file is overwritten on each call, but the counter gives every document its own
    // name (doc0, doc1 and so on), so several can exist in one test.
    const std::string payloadPath = (dir_ / "payload").string(), out = (dir_ / ("doc" + std::to_string(n_++))).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script reads it.
    std::ofstream(payloadPath, std::ios::binary).write(reinterpret_cast<const char*>(body.data()), body.size());
    // The arguments are joined unquoted for the shell, so none of them may contain spaces. Version
    // and size are passed as text, which lets a test give hexadecimal, a false size, or "actual".
    const std::string cmd = std::string(HA_PYTHON) + " " + HA_SOURCE_DIR + "/tests/pane/model/sync_document_oracle.py " +
                            out + " " + payloadPath + " " + magic + " hsyn " + version + " " + size;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }

  static std::vector<std::string> names(const std::vector<VolumeSpecifierPtr>& specs) {
    std::vector<std::string> out;
    for (const auto& s : specs) out.push_back(s->volumeName().value_or("?"));
    return out;
  }

  TempDir dir_;
  int n_ = 0;
  std::shared_ptr<FakeFileManager> fm_;
};

TEST_F(SyncDocumentReaderTest, DocumentGivesItsTwoTargetVolumes) {
  auto specs = pane::volumeSpecifiersFromDocument(document(payload(specifierNamed("Left"), specifierNamed("Right"))));
  ASSERT_TRUE(specs);
  EXPECT_EQ(names(*specs), (std::vector<std::string>{"Left", "Right"}));
  // specifierNamed() sets only the volume name, so this value shows that the other fields come
  // through the archive as well.
  EXPECT_EQ((*specs)[0]->fields().deviceGUID, "6F1B0A52-1D0C-4C3B-9E55-0A9C6E1F7A11");
}

TEST_F(SyncDocumentReaderTest, ListEndsAtTheFirstTargetWithoutVolume) {
  // With only the right volume present the list is empty, not {"Right"}: reading stops at the left
  // target. The answer is still an engaged optional, since a document without volumes is a valid
  // one.
  struct Case {
    bool left, right;
    std::vector<std::string> expected;
  } cases[] = {{false, true, {}}, {true, false, {"Left"}}, {false, false, {}}};
  for (const auto& c : cases) {
    auto specs = pane::volumeSpecifiersFromDocument(document(
        payload(c.left ? specifierNamed("Left") : nullptr, c.right ? specifierNamed("Right") : nullptr)));
    ASSERT_TRUE(specs);
    EXPECT_EQ(names(*specs), c.expected);
  }
}

TEST_F(SyncDocumentReaderTest, MalformedDocumentsGiveNothing) {
  const Bytes good = payload(specifierNamed("Left"), specifierNamed("Right"));
  const std::string sizeOfGood = std::to_string(good.size());
  // Each row departs from the good document in one respect, and the first row is the control. The
  // version is a lower bound: 1023 is refused, 1024 and 0x500 (1280) are accepted. The claimed
  // size must fit the file exactly, so one byte more and one byte less both fail.
  struct Case {
    const char* name;
    Bytes body;
    std::string version, size, magic;
    bool answers;
  } cases[] = {
      {"version 1024", good, "1024", "actual", "vell", true},
      {"version 1023", good, "1023", "actual", "vell", false},
      {"later version", good, "0x500", "actual", "vell", true},
      {"other magic", good, "1024", "actual", "VELL", false},
      {"payload size 0: empty archive", {}, "1024", "0", "vell", false},
      {"payload past the end", good, "1024", std::to_string(good.size() + 1), "vell", false},
      {"payload shorter than the file", good, "1024", std::to_string(good.size() - 1), "vell", false},
      {"not an archive", Bytes(64, 0x41), "1024", "actual", "vell", false},
      {"root is no dictionary", *archiveSequential(Value("text")), "1024", "actual", "vell", false},
      {"no synchronizer", *archiveSequential(Value(Value::Dictionary{{"other", Value(1)}})), "1024", "actual", "vell",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pane::volumeSpecifiersFromDocument(document(c.body, c.version, c.size, c.magic)).has_value(), c.answers);
  }
  EXPECT_FALSE(pane::volumeSpecifiersFromDocument((dir_ / "missing").string()));
  // Just eight bytes, the two four-letter tags, so the file ends before the version and size
  // fields.
  const std::string truncated = (dir_ / "truncated").string();
  std::ofstream(truncated) << "vellhsyn";
  EXPECT_FALSE(pane::volumeSpecifiersFromDocument(truncated));
}

#if defined(__SANITIZE_ADDRESS__)
// One compiler family announces the sanitizer by a macro, another through __has_feature. The
// latter is tested in a nested #if because a preprocessor lacking it could not parse the call in a
// joint condition.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST_F(SyncDocumentReaderTest, HugeClaimedPayloadIsRefusedBeforeAnythingIsAllocated) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
  // The header claims 4,294,967,295 bytes over a small real payload. The document is made before
  // the fork, so the script runs without the child's memory limit.
  const std::string path = document(payload(specifierNamed("Left"), specifierNamed("Right")), "1024", "0xFFFFFFFF");
  // The limit is set in a child process because it would otherwise stay in force for the rest of
  // the test run.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 4 GiB cannot be had under this limit: allocating it first would end the child.
    const rlimit limit{512u << 20, 512u << 20};
    ::setrlimit(RLIMIT_AS, &limit);
    // The child reports through its exit code: 0 when the document was refused, 1 when it was
    // answered. _exit skips the exit handlers and buffered output inherited from the parent.
    const bool answered = pane::volumeSpecifiersFromDocument(path).has_value();
    ::_exit(answered ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has meaning only after a normal exit, so an end by signal is ruled out first and
  // named in the message.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ha::test
