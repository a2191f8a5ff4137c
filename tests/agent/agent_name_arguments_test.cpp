// labels: integration slow
// Arguments that name an item in a folder, over TCP against the agent binary on a
// loop-mounted ext4 volume: a name that is not one component ("../", "/" inside, ".", ".."
// or empty) is answered -50 and nothing anywhere on the volume changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "file_command_calls.h"
#include "item_reads.h"
#include "support/test_paths.h"

namespace {

using ha::Value;

const std::vector<std::string> kNotOneComponent = {"../victim/sub", "../victim/f1", "sub/x", ".", "..", ""};

struct NameArguments : ha::test::FileCommandsOnExt4 {
  // victim/ (0750) holding f1 and sub/; u/, the folder every command names; a.zip holding x.
  void prepare() override {
    ASSERT_EQ(::mkdir(path("victim").c_str(), 0750), 0);
    ASSERT_EQ(::mkdir(path("victim/sub").c_str(), 0750), 0);
    std::ofstream(path("victim/f1")) << "root's";
    ASSERT_EQ(::mkdir(path("u").c_str(), 0755), 0);
    const std::string make = std::string(HA_PYTHON) + " '" + HA_SOURCE_DIR + "/tests/agent/zip_oracle.py' make '" +
                             path("a.zip") + "' file:x=archived";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  // Every command that takes a name of an item in the folder u, with `name`.
  std::vector<ha::test::CommandCase> commandsNaming(const std::string& name) const {
    const Value u(path("u")), n(name), zero(int32_t(0)), none = Value::dictionary();
    Value createFolder = args({n, u}), createFile = args({n, u}), createCollecting = args({n, u});
    for (Value* a : {&createFolder, &createFile, &createCollecting}) a->set("3", zero);
    createCollecting.set("4", zero);
    const Value items = Value::array({n});
    const std::pair<Value, int32_t> refusedInt{Value(int32_t(ha::kParamErr)), ha::kParamErr};
    return {
        {"extraction's target (1061)", 1061, args({n, Value(path("a.zip")), u, Value::boolean(false)}), refusedInt},
        {"background delete (1202)", 1202, args({u, items, none}), {Value(), ha::kParamErr}},
        {"load (1203)", 1203, args({u, items, none}), {Value(), ha::kParamErr}},
        {"aggregation (1207)", 1207, args({u, items, none}), {Value(), ha::kParamErr}},
        {"folder by name (13209)", 13209, createFolder, refusedInt},
        {"file by name (13210)", 13210, createFile, refusedInt},
        {"copy under a name (1175)", 1175, args({Value(path("file")), u, n, none}), {Value(), ha::kParamErr}},
        {"unique name (1056)", 1056, args({n, u, zero, Value::boolean(true), zero}), {Value(), ha::kParamErr}},
        {"folder name (1057)", 1057, args({n, u, zero, zero}), {Value(), ha::kParamErr}},
    };
  }
};

TEST_F(NameArguments, ANameThatIsNotOneComponentIsRefusedAndNothingChanges) {
  const auto before = ha::test::treeState(volume->mountPoint().string());
  for (const auto& name : kNotOneComponent) {
    for (const auto& c : commandsNaming(name)) {
      SCOPED_TRACE(std::string(c.what) + " with \"" + name + "\"");
      auto [answer, code] = ask(c.code, c.arguments);
      EXPECT_EQ(code, ha::kParamErr) << answer.describe();
      if (c.answer.first.isNumber()) {
        EXPECT_EQ(answer.intValue(), c.answer.first.intValue());
      }
      EXPECT_EQ(ha::test::treeState(volume->mountPoint().string()), before);
    }
  }
}

}  // namespace
