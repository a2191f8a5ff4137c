// labels: unit
#include "platform/bundle.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/system_paths.h"
#include "support/temp_root.h"

using ha::Bundle;

TEST(Bundle, InformationListOfTheAgent) {
  Bundle bundle(std::string(HA_SOURCE_DIR) + "/resources");
  auto size = bundle.infoValue("HSCommandBufferSize");
  // The first half guards the second, and the ASSERT keeps a missing key from being dereferenced
  // below.
  ASSERT_TRUE(size && size->isInteger());
  EXPECT_EQ(size->longLongValue(), 402653184);
  auto version = bundle.infoValue("CFBundleShortVersionString");
  ASSERT_TRUE(version && version->isString());
  EXPECT_FALSE(version->stringValue().empty());
  EXPECT_FALSE(bundle.infoValue("NoSuchKey"));
}

// Checks each key in two ways: that a text exists, and that it has as many placeholders as the
// agent has values. With too few a value would be lost, with too many a gap would be left in the
// message.
TEST(Bundle, EveryTextTheAgentLooksUpIsShipped) {
  Bundle bundle(std::string(HA_SOURCE_DIR) + "/resources");
  // The keys the agent and its file manager look up, with the placeholders each fills.
  const struct {
    const char* key;
    int placeholders;
  } keys[] = {
      {"SYSTEM_APP_SUPPORT_PATH", 0},
      {"PORT_IN_USE_ERROR", 1},
      {"STATUS_ERROR_ABNORMAL_STARTUP", 0},
      {"STATUS_ERROR_AGENT_CRASHED", 0},
      {"STATUS_ERROR_NO_COMPUTER_NAME_DEFINED", 0},
      {"STATUS_ERROR_INVALID_RZM_USERPATH", 0},
      {"STATUS_ERROR_NO_SESSION_LOGOUT_FMT", 2},
      {"STATUS_ERROR_NO_SESSION_LOGOUT_ONE_FMT", 1},
      {"CLIENT_AT_ADDRESS_FMT", 1},
      {"STATUS_ERROR_BAD_LOGIN_FMT", 1},
      {"STATUS_ERROR_RECLAIMED_SESSION_FMT", 1},
      {"STATUS_ERROR_BAD_AUTHORIZATION_ERROR", 0},
      {"STATUS_ERROR_NO_HOST_ERROR", 0},
      {"STATUS_ERROR_ABUSE_ERROR", 0},
      {"STATUS_ERROR_UNRECOVERABLE_DDNS_ERROR", 0},
      {"STATUS_ERROR_RECOVERABLE_DDNS_ERROR", 0},
      {"STATUS_ERROR_SERVER_NOT_AVAILABLE_ERROR", 0},
      {"STATUS_RECOVERED_FROM_DDNS_ERROR", 0},
      {"STATUS_ERROR_ROUTER_NOT_FOUND", 0},
      {"STATUS_ERROR_INCOMPATIBLE_ROUTER", 0},
      {"STATUS_ERROR_ROUTER_PORT_IN_USE", 1},
      {"STATUS_ERROR_ROUTER_HAS_NO_WAN_IP", 0},
      {"STATUS_RECOVERED_FROM_ROUTER_ERROR", 0},
      {"UNKNOWN", 0},
      {"ERROR_CODE_MSG", 0},
      {"UNIQUE_NAME_FORMAT", 0},
      {"FILE_EXT_FOLDER", 0},
  };
  for (const auto& k : keys) {
    std::string text = bundle.localizedString(k.key);
    // A lookup without a text returns the key itself, so equality with the key means the text is
    // missing.
    EXPECT_NE(text, k.key) << "missing text for " << k.key;
    size_t count = 0;
    // Goes on two characters after each hit: in "%@ (%@)" the hits are at 0 and 4, which makes 2.
    // Only the plain form counts; a numbered one such as %1$@ would not be found.
    for (size_t at = text.find("%@"); at != std::string::npos; at = text.find("%@", at + 2)) ++count;
    EXPECT_EQ(count, size_t(k.placeholders)) << k.key << ": " << text;
  }
  // An unknown key and an unknown table both fall back to the key, the rule the loop above relies
  // on.
  EXPECT_EQ(bundle.localizedString("NO_SUCH_KEY"), "NO_SUCH_KEY");
  EXPECT_EQ(bundle.localizedString("UNKNOWN", "NoSuchTable"), "UNKNOWN");
}

TEST(Bundle, InstalledResourcesAreFoundUnderTheSystemRoot) {
  ha::test::TempRoot root(/*installResources=*/true);
  Bundle bundle(ha::SystemPaths::get(ha::SystemPath::ResourcesDir));
  EXPECT_EQ(bundle.resourcesFolder(), root / "usr/share/halvoagent");
  EXPECT_TRUE(bundle.pathForResource("HalvoAgent.plist"));
  // A name leading out of the resources folder gives no path, and neither does one without a file.
  EXPECT_FALSE(bundle.pathForResource("../Info.plist"));
  EXPECT_FALSE(bundle.pathForResource("missing.plist"));
  EXPECT_EQ(bundle.infoValue("HSCommandBufferSize")->longLongValue(), 402653184);
}

// The rules the cases fix: a placeholder without a value becomes empty, "%%" becomes "%", and a
// lone "%" or "%d" stays. Inserted values are not scanned again, so the "%@ %s %n" put into "100%%
// of %@" comes out literally, and a surplus value is ignored.
TEST(Bundle, PlaceholdersAreFilledInOrderWithoutPrintf) {
  const struct {
    const char* format;
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {"port %@ in use", {"548"}, "port 548 in use"},
      {"%@ (%@)", {"Mac", "10.0.0.2"}, "Mac (10.0.0.2)"},
      {"%@ and %@", {"one"}, "one and "},
      {"100%% of %@", {"%@ %s %n"}, "100% of %@ %s %n"},
      {"trailing %", {}, "trailing %"},
      {"%d stays", {"x"}, "%d stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(ha::fillPlaceholders(c.format, c.args), c.expected) << c.format;
}
