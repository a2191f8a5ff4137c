// halvoagent-store-login: stores the agent's login the way the settings application does.
// The user name and the password come from HALVOAGENT_LOGIN_USER and
// HALVOAGENT_LOGIN_PASSWORD; without a password one is generated and printed. A password
// shorter than 12 characters is refused unless "--force" is given: the login crosses the
// network and guards root's access to every file. With HALVOAGENT_SYSROOT set
// (development runs), the login goes to that root's preferences.
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/credentials.h"
#include "agent/credentials_writer.h"
#include "platform/command_line.h"
#include "platform/preference_domain.h"

namespace {

constexpr const char* kDefaultUser = "halvo";
constexpr size_t kShortestPassword = 12;
constexpr const char* kUsage =
    "usage: halvoagent-store-login [--force]\n"
    "  stores the login of HALVOAGENT_LOGIN_USER (default halvo) and HALVOAGENT_LOGIN_PASSWORD\n"
    "  (generated and printed when not given)\n"
    "  --force  store a password shorter than 12 characters\n"
    "  --help, --version\n";

std::string randomPassword() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  for (;;) {
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) continue;
    std::string password;
    for (unsigned char b : bytes) password += kAlphabet[b % (sizeof kAlphabet - 1)];
    if (ha::credentialProblem(kDefaultUser, password).empty()) return password;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ha::answerHelpOrVersion(argc, argv, "halvoagent-store-login", kUsage);
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--force")
      force = true;
    else
      return ha::usageError("halvoagent-store-login", kUsage, std::string("unknown argument ") + argv[i]);
  }
  const char* userEnv = std::getenv("HALVOAGENT_LOGIN_USER");
  const char* passwordEnv = std::getenv("HALVOAGENT_LOGIN_PASSWORD");
  const std::string user = userEnv && *userEnv ? userEnv : kDefaultUser;
  const bool generated = !passwordEnv || !*passwordEnv;
  const std::string password = generated ? randomPassword() : passwordEnv;
  if (!force && password.size() < kShortestPassword) {
    std::fprintf(stderr,
                 "store-login: login not stored: the password is shorter than %zu characters (--force stores it "
                 "anyway)\n",
                 kShortestPassword);
    return 1;
  }

  ha::PreferenceDomain domain(ha::kPrefPaneDomain);
  std::string error;
  if (!ha::writeStoredCredentials(domain, user, password, ha::CredentialSeedWords::configured(),
                                  ha::MachineIdentity::current(), &error)) {
    std::fprintf(stderr, "store-login: login not stored: %s\n", error.c_str());
    return 1;
  }
  if (generated)
    std::printf("Login stored: user \"%s\", password \"%s\"\n", user.c_str(), password.c_str());
  else
    std::printf("Login stored for user \"%s\" (password from HALVOAGENT_LOGIN_PASSWORD)\n", user.c_str());
  return 0;
}
