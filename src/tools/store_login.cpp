// halvoagent-store-login: stores the agent's login the way the settings application does.
// The user name and the password come from HALVOAGENT_LOGIN_USER and
// HALVOAGENT_LOGIN_PASSWORD; without a password one is generated and printed. With
// HALVOAGENT_SYSROOT set (development runs), the login goes to that root's preferences.
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/credentials.h"
#include "agent/credentials_writer.h"
#include "platform/preference_domain.h"

namespace {

constexpr const char* kDefaultUser = "halvo";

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
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s (reads HALVOAGENT_LOGIN_USER and HALVOAGENT_LOGIN_PASSWORD)\n", argv[0]);
    return 2;
  }
  const char* userEnv = std::getenv("HALVOAGENT_LOGIN_USER");
  const char* passwordEnv = std::getenv("HALVOAGENT_LOGIN_PASSWORD");
  const std::string user = userEnv && *userEnv ? userEnv : kDefaultUser;
  const bool generated = !passwordEnv || !*passwordEnv;
  const std::string password = generated ? randomPassword() : passwordEnv;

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
