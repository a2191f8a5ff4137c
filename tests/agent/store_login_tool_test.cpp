// labels: integration
// The development login tool of `make run`, run as a program on a temporary system root.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "agent/credentials.h"
#include "agent/preferences.h"
#include "platform/preference_domain.h"
#include "support/temp_root.h"
#include "support/test_paths.h"

namespace {

// Runs the built login tool through the shell and checks what it stored by reading the same
// preference domain with a CredentialStore. Each test sets up its TempRoot before opening the
// domain, then compares the tool's exit status and output with the stored login.
struct ToolRun {
  // Stays -1 if popen fails; otherwise it is the wait status from pclose, not the bare exit code.
  int status = -1;
  std::string output;
};

// Environment assignments are passed through the shell: keep them to plain words.
ToolRun storeLogin(const std::string& env, const std::string& arguments = "") {
  const std::string cmd =
      env + " '" + std::string(HA_BINARY_DIR) + "/src/halvoagent-store-login' " + arguments + " 2>&1";
  ToolRun run;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[512];
  // Reads to end of file before pclose, so a long output cannot block the tool on a full pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) run.output.append(buf, n);
  run.status = pclose(p);
  return run;
}

}  // namespace

TEST(StoreLoginTool, StoresTheLoginFromTheEnvironmentOrAGeneratedOne) {
  ha::test::TempRoot root;
  ha::PreferenceDomain domain(ha::kPrefPaneDomain);
  ha::CredentialStore store(domain);

  const ToolRun given = storeLogin("HALVOAGENT_LOGIN_USER=olga HALVOAGENT_LOGIN_PASSWORD=olgas-dev-password");
  ASSERT_EQ(given.status, 0) << given.output;
  EXPECT_EQ(given.output.find("olgas-dev-password"), std::string::npos) << "a given password is not echoed";
  auto s = store.current();
  EXPECT_EQ(s->userName, "olga");
  EXPECT_EQ(s->password, "olgas-dev-password");

  // An empty user and no password make the tool fall back to the user halvo and generate a
  // password, which it prints in quotes.
  const ToolRun generated = storeLogin("HALVOAGENT_LOGIN_USER=");
  ASSERT_EQ(generated.status, 0) << generated.output;
  s = store.current();
  EXPECT_EQ(s->userName, "halvo");
  ASSERT_FALSE(s->password.empty());
  EXPECT_NE(generated.output.find("\"" + s->password + "\""), std::string::npos) << generated.output;
  EXPECT_TRUE(s->acceptsLogins());

  // A password whose SHA-1 begins with a zero byte is refused, forced or not; the stored
  // login stays.
  const ToolRun weak = storeLogin("HALVOAGENT_LOGIN_USER=olga HALVOAGENT_LOGIN_PASSWORD=pw142", "--force");
  EXPECT_NE(weak.status, 0);
  EXPECT_EQ(store.current(), s);
}

TEST(StoreLoginTool, AShortPasswordIsStoredOnlyWhenForced) {
  ha::test::TempRoot root;
  ha::PreferenceDomain domain(ha::kPrefPaneDomain);
  ha::CredentialStore store(domain);
  // Eleven characters are refused and twelve accepted. The misspelt --forced exits with 2 and
  // stores nothing, although its password is long enough.
  struct Case {
    const char* password;
    const char* arguments;
    int status;
    bool stored;
  } cases[] = {
      {"x", "", 1, false},
      {"elevenchars", "", 1, false},
      {"twelve-chars", "", 0, true},
      {"x", "--force", 0, true},
      {"twelve-chars", "--forced", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password) + " " + c.arguments);
    // Clears the stored login so that current() can only find what this run stored.
    ASSERT_TRUE(domain.setValue("prefStatisticskey", std::nullopt));
    const ToolRun run =
        storeLogin(std::string("HALVOAGENT_LOGIN_USER=olga HALVOAGENT_LOGIN_PASSWORD=") + c.password, c.arguments);
    // An exit code of 1 arrives as wait status 256, so the code has to be extracted before
    // comparing.
    EXPECT_EQ(WEXITSTATUS(run.status), c.status) << run.output;
    auto s = store.current();
    EXPECT_EQ(s && s->password == c.password, c.stored) << run.output;
  }
}
