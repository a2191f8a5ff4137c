#pragma once
// Helpers shared by the archive tests: byte builders, fixture files, a registered test
// class and a graph that expands exponentially through back-references.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/archive/archive_registry.h"
#include "base/archive/keyed_archive.h"
#include "base/archive/sequential_archive.h"
#include "base/archive/typedstream_writer.h"
#include "base/value.h"

namespace ha::archive_test {

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::string hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
    s += ' ';
  }
  return s;
}

inline Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << path;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void writeFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Lower-case hex without separators, as Python's bytes.hex() and Node's toString('hex').
inline std::string lowerHex(const Bytes& b) {
  std::string s;
  char buf[3];
  for (uint8_t c : b) std::snprintf(buf, sizeof buf, "%02x", c), s += buf;
  return s;
}

// A JSON string as JSON.stringify and json.dumps(ensure_ascii=False) write it.
inline std::string jsonString(const std::string& s) {
  std::string out = "\"";
  char buf[8];
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\', out += c;
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (uint8_t(c) < 0x20)
      std::snprintf(buf, sizeof buf, "\\u%04x", c), out += buf;
    else
      out += c;
  }
  return out + "\"";
}

// The lines an oracle command prints; a failing command fails the test.
inline std::vector<std::string> outputLines(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << command;
  } else {
    ADD_FAILURE() << command;
  }
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The two archive forms, for tests that run each case through both.
struct ArchiveForm {
  const char* name;
  std::optional<Bytes> (*write)(const Value&, std::string*);
  std::optional<Value> (*read)(std::span<const uint8_t>, std::string*, const ArchiveLimits&);
};
inline const ArchiveForm kArchiveForms[] = {{"sequential", archiveSequential, unarchiveSequential},
                                            {"keyed", archiveKeyed, unarchiveKeyed}};

// A registered project class: sequential form an "i" group and an "@" group, keyed form
// two keys.
struct TestPoint : Archivable {
  int32_t x = 0;
  std::string label;
  std::string archiveClassName() const override { return "HATestPoint"; }
  bool isEqualTo(const Archivable& o) const override {
    auto& p = static_cast<const TestPoint&>(o);
    return p.x == x && p.label == label;
  }
};

inline void registerTestPoint() {
  ArchiveClass c;
  c.chain = {{"HATestPoint", 2}, {"HATestShape", 1}};
  c.encodeSequential = [](const Archivable& o, SequentialArchiveWriter& w) {
    auto& p = static_cast<const TestPoint&>(o);
    return w.writeGroup({"i", {TsValue::integer('i', p.x)}}) && w.writeObject(Value(p.label));
  };
  c.decodeSequential = [](SequentialArchiveReader& r) -> std::shared_ptr<Archivable> {
    const TsGroup* g = r.nextGroup();
    if (!g || g->encoding != "i") return nullptr;
    auto label = r.readObject();
    if (!label || !label->isString()) return nullptr;
    auto p = std::make_shared<TestPoint>();
    p->x = int32_t(g->values[0].asSigned());
    p->label = label->stringValue();
    return p;
  };
  c.encodeKeyed = [](const Archivable& o, KeyedArchiveWriter& w) {
    auto& p = static_cast<const TestPoint&>(o);
    return w.encode("x", Value(p.x)) && w.encode("label", Value(p.label));
  };
  c.decodeKeyed = [](KeyedArchiveReader& r) -> std::shared_ptr<Archivable> {
    auto x = r.decode("x");
    auto label = r.decode("label");
    if (!x || !label || !label->isString()) return nullptr;
    auto p = std::make_shared<TestPoint>();
    p->x = x->intValue();
    p->label = label->stringValue();
    return p;
  };
  ArchiveRegistry::shared().remove("HATestPoint");
  EXPECT_TRUE(ArchiveRegistry::shared().add(std::move(c)));
}

// Object 0 is a string; object k an NSArray holding object k-1 twice, so the root maps to
// 2^levels strings while the archive stays small.
inline TsGraph expansionGraph(int levels) {
  TsGraph g;
  g.classes = {{"NSObject", 0, -1}, {"NSString", 1, 0}, {"NSArray", 0, 0}};
  g.objects.push_back({1, {{"+", {TsValue::unsharedString("boom")}}}});
  for (int k = 1; k <= levels; ++k)
    g.objects.push_back(
        {2, {{"i", {TsValue::integer('i', 2)}}, {"@", {TsValue::object(k - 1)}}, {"@", {TsValue::object(k - 1)}}}});
  g.roots.push_back({"@", {TsValue::object(levels)}});
  return g;
}

inline Bytes expansionBomb(int levels) { return writeTypedStream(expansionGraph(levels)).value(); }

}  // namespace ha::archive_test
