// labels: integration
// The caller's side: which installed tool it trusts, and running a request in it, with the
// real privileged starter repairing a tool that lost its setuid bit.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "base/plist.h"
#include "helper/dictionary_io.h"
#include "helper/helper_caller.h"
#include "helper/helper_errors.h"
#include "helper/helper_request.h"
#include "helper/helper_tool_location.h"
#include "helper/preference_scope.h"
#include "platform/process_spawn.h"
#include "support/helper_sandbox.h"
#include "support/polkit_service.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/tool_caller.h"

namespace ha {
namespace {

namespace fs = std::filesystem;
using test::HelperSandbox;
using test::kSandboxUser;
using test::PolkitService;
using test::polkitRulesAnswering;
using test::TempDir;

// Checks how a program judges an installed setuid tool against its template, and what it gets back
// when it runs a request in that tool. The fixture gives each test a new sandbox with the template
// in place, and the test then puts a tool in the state it wants at the install path. One test goes
// straight to the check, one runs a request from this process, and two start a separate caller as
// an ordinary user with polkit answering yes or no. Those two read the tool's mode afterwards to
// see whether the repair took place.
constexpr const char* kToolFolder = "/usr/libexec/halvoagent";
constexpr const char* kToolPath = "/usr/libexec/halvoagent/HalvoAgentTool";
constexpr const char* kTemplatePath = "/usr/lib/halvoagent/HSAToolTemplate";
constexpr const char* kCallerPath = "/usr/lib/halvoagent-test/caller";

// Both pkexec tests send this same request, so polkit's answer is what separates their outcomes.
// No test here stores a Port first or looks for one in the reply.
Value readRequest() {
  Value request = Value::dictionary();
  request.set(kHelperTaskKey, Value(int32_t(5)));
  request.set(kHelperPrefKeyKey, Value(std::string("Port")));
  request.set(kHelperApplicationIDKey, Value(std::string("com.velltechnologies.halvoagent.test")));
  request.set(kHelperUserNameKey, Value(std::string(kPreferencesAnyUser)));
  request.set(kHelperHostNameKey, Value(std::string(kPreferencesCurrentHost)));
  return request;
}

class AgentToolCallerTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns from here, and gtest then leaves out the test body, so
  // the tests can use sandbox_ without a null check.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    sandbox_ = std::make_unique<HelperSandbox>();
    ASSERT_TRUE(sandbox_->ready()) << sandbox_->error();
    ASSERT_TRUE(sandbox_->install(HA_AGENT_TOOL, kTemplatePath, 0, 0755));
  }

  // The found path is dropped; the tests judge by the status alone.
  int check() {
    std::string found;
    return MoreSecCopyHelperToolURLAndCheck(kTemplatePath, kToolPath, &found);
  }

  std::unique_ptr<HelperSandbox> sandbox_;
};

// The first row is the good state. The two unrepaired rows show that a missing setuid bit alone is
// accepted, so the 0775 row fails for its group write bit.
TEST_F(AgentToolCallerTest, OnlyARootOwnedCopyOfTheTemplateInARootOnlyFolderIsTrusted) {
  struct Case {
    const char* name;
    std::function<void(HelperSandbox&)> install;
    int result;
  } cases[] = {
      {"valid", [](HelperSandbox& s) { s.install(HA_AGENT_TOOL, kToolPath, 0, 04555); }, 0},
      {"unrepaired 0755", [](HelperSandbox& s) { s.install(HA_AGENT_TOOL, kToolPath, 0, 0755); }, 0},
      {"unrepaired 0555", [](HelperSandbox& s) { s.install(HA_AGENT_TOOL, kToolPath, 0, 0555); }, 0},
      {"other bytes", [](HelperSandbox& s) { s.install(HA_HELPER_TEST_TOOL, kToolPath, 0, 04555); },
       kHelperToolExitStatus1},
      {"group-writable tool", [](HelperSandbox& s) { s.install(HA_AGENT_TOOL, kToolPath, 0, 0775); },
       kHelperToolExitStatus1},
      {"the user's", [](HelperSandbox& s) { s.install(HA_AGENT_TOOL, kToolPath, kSandboxUser, 0755); },
       kHelperToolExitStatus1},
      {"group-writable folder",
       [](HelperSandbox& s) {
         s.install(HA_AGENT_TOOL, kToolPath, 0, 04555);
         chmod(kToolFolder, 0775);
       },
       kHelperToolExitStatus1},
      {"a link",
       [](HelperSandbox& s) {
         // The link's target is itself a valid tool, so the refusal can come only from the link.
         s.install(HA_AGENT_TOOL, std::string(kToolFolder) + "/real", 0, 04555);
         fs::create_symlink("real", kToolPath);
       },
       kHelperToolExitStatus1},
      {"missing", [](HelperSandbox&) { fs::create_directories(kToolFolder); }, kHelperToolMissing},
      {"nosuid volume",
       [](HelperSandbox& s) {
         // The folder must exist as a mount point, and the install must follow the mount or the
         // tmpfs would hide the tool. Mode 0755 replaces the tmpfs default of 01777, which would
         // make the folder writable by others.
         fs::create_directories(kToolFolder);
         mount("tmpfs", kToolFolder, "tmpfs", MS_NOSUID, "mode=0755");
         s.install(HA_AGENT_TOOL, kToolPath, 0, 04555);
       },
       kHelperFolderIgnoresOwnership},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kToolFolder);
    c.install(*sandbox_);
    EXPECT_EQ(check(), c.result);
    // Rows without a mount make this call fail, which is ignored.
    umount2(kToolFolder, MNT_DETACH);
  }
}

TEST_F(AgentToolCallerTest, ARepairPolkitRefusesLeavesTheToolAsItWas) {
  ASSERT_TRUE(fs::exists("/usr/bin/pkexec")) << "pkexec is not installed";
  ASSERT_TRUE(sandbox_->install(HA_AGENT_TOOL, kToolPath, 0, 0755));
  ASSERT_TRUE(sandbox_->install(HA_TEST_CALLER, kCallerPath, 0, 0755));
  PolkitService polkit(polkitRulesAnswering("NO"));
  ASSERT_TRUE(polkit.ready()) << polkit.error();
  TempDir work;
  ASSERT_EQ(chmod(work.path().c_str(), 0777), 0);
  test::CallerRun run = test::runToolCaller(kCallerPath, kToolPath, readRequest(), true, work.path());
  ASSERT_TRUE(run.ok);
  // The unprivileged tool ends with the status that stands for "denied".
  EXPECT_EQ(run.result, MoreSecHelperToolResultToError(MoreSecErrorToHelperToolResult(kHelperAuthorizationDenied)));
  struct stat st;
  ASSERT_EQ(stat(kToolPath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The check rejects this binary as "other bytes", yet it runs here: the execute call gets no
// template to compare with, so trust has to be settled before it.
TEST_F(AgentToolCallerTest, AToolThatDiesGivesTheSignalStatus) {
  ASSERT_TRUE(sandbox_->install(HA_HELPER_TEST_TOOL, kToolPath, 0, 04555));
  Value request = Value::dictionary();
  request.set("action", Value(std::string("die")));
  std::optional<Value> reply;
  EXPECT_EQ(MoreSecExecuteRequestInHelperTool(kToolPath, request, &reply), kHelperToolExitStatus4);
  EXPECT_FALSE(reply);
}

TEST_F(AgentToolCallerTest, AnUnrepairedToolIsMadeSetuidThroughPkexecAndServes) {
  ASSERT_TRUE(fs::exists("/usr/bin/pkexec")) << "pkexec is not installed";
  ASSERT_TRUE(sandbox_->install(HA_AGENT_TOOL, kToolPath, 0, 0755));
  ASSERT_TRUE(sandbox_->install(HA_TEST_CALLER, kCallerPath, 0, 0755));
  ASSERT_EQ(check(), 0);
  PolkitService polkit(polkitRulesAnswering("YES"));
  ASSERT_TRUE(polkit.ready()) << polkit.error();

  TempDir work;
  ASSERT_EQ(chmod(work.path().c_str(), 0777), 0);
  test::CallerRun run = test::runToolCaller(kCallerPath, kToolPath, readRequest(), true, work.path());
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(MoreSecGetErrorFromResponse(&run.reply), 0);
  EXPECT_EQ(run.reply.find(kHelperReturnStringKey)->stringValue(), kHelperTaskSuccessful);

  struct stat st;
  ASSERT_EQ(stat(kToolPath, &st), 0);
  // The repair sets the whole mode: from 0755 to 04555 the owner's write bit goes as well. Setuid
  // takes the file owner's id, so the owner must still be root.
  EXPECT_EQ(st.st_mode & 07777, 04555u);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace ha
