/*
 * Checks an account and stores it enciphered under the statistics preference key. The writer runs
 * the check itself before it derives a seed from the seed words and the machine identity, so a
 * refused pair does not reach the domain. An empty problem text means the pair is accepted; other
 * texts go to the caller as the error.
 */
#include "agent/credentials_writer.h"

#include "agent/preferences.h"
#include "base/general_cipher.h"
#include "base/plist.h"
#include "platform/preference_domain.h"

namespace ha {

std::string credentialProblem(std::string_view userName, std::string_view password) {
  if (userName.empty() || password.empty()) return "the user name and the password must not be empty";
  if (userName.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos)
    return "the user name and the password must not hold a zero byte";
  // The digest's length counts here, not the password's: 7 bytes are refused, 8 pass.
  if (loginDigestLength(password) < kMinPasswordDigestBytes)
    return "this password is too easy to guess in the form clients send it; choose another one";
  return {};
}

bool writeStoredCredentials(PreferenceDomain& domain, std::string_view userName, std::string_view password,
                            const CredentialSeedWords& words, const MachineIdentity& machine, std::string* error) {
  if (std::string problem = credentialProblem(userName, password); !problem.empty()) {
    if (error) *error = problem;
    return false;
  }
  const auto entry = makeCredentialEntry(userName, password, credentialEntrySeed(words, machine));
  if (!entry) {
    if (error) *error = "the entry cannot be enciphered";
    return false;
  }
  return domain.setValue(prefkey::kStatistics, Value::data(*entry), error);
}

}  // namespace ha
