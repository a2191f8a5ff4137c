// labels: unit
#include "platform/login_items.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/system_paths.h"
#include "support/temp_root.h"

namespace ha {
namespace {

namespace fs = std::filesystem;

// Exercises the parsing of desktop entry text and the removal of login items, the first on plain
// strings and the second on real files. Exec text loses its string escapes first and is then split
// into words, the first of which is the program. The removal test needs its TempRoot before it
// asks for the monitor's path, because that path is expected to start with the root. The last test
// changes an environment variable of the whole process and puts it back at the end.
TEST(LoginItems, ExecLinesSplitByTheDesktopEntryQuoting) {
  struct Case {
    const char* line;
    std::optional<std::vector<std::string>> words;
  } cases[] = {
      {"/usr/bin/prog --flag %U", std::vector<std::string>{"/usr/bin/prog", "--flag", "%U"}},
      {"\"/usr/lib/halvoagent/HalvoAgent Monitor\" -x", std::vector<std::string>{"/usr/lib/halvoagent/HalvoAgent Monitor", "-x"}},
      {R"("/a \"b\" \`c\` \$d \\e")", std::vector<std::string>{R"(/a "b" `c` $d \e)"}},
      {"  spaced   words ", std::vector<std::string>{"spaced", "words"}},
      {"\"unclosed", std::nullopt},
      {"", std::vector<std::string>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitExecLine(c.line), c.words);
  }
}

TEST(LoginItems, EntriesAreReadFromTheMainGroupWithStringEscapesUndone) {
  // Two layers of escapes are undone in turn. The file holds four backslashes before the y, the
  // string escapes leave two, and the Exec quoting leaves one. The first Exec of the main group
  // wins, and Name[de] does not replace Name.
  DesktopEntry entry = parseDesktopEntry(
      "# comment\n[Other]\nName=Wrong\nExec=/wrong\n[Desktop Entry]\nName[de]=Lokal\nName = Halvo\\sAgent\n"
      "Exec=\"/opt/x\\\\\\\\y z\" %f\r\nExec=/second\n[Desktop Action new]\nName=Action\n");
  EXPECT_EQ(entry.name, "Halvo Agent");
  EXPECT_EQ(entry.program, "/opt/x\\y z");
  EXPECT_EQ(parseDesktopEntry("[Desktop Entry]\nType=Application\n").program, std::nullopt);
}

// The monitor's items by program, or by name when their program is gone; nothing else,
// and no link or non-desktop file, whatever it says.
TEST(LoginItems, EveryItemThatStartsTheMonitorIsRemoved) {
  test::TempRoot root;
  const std::string monitor = monitorProgramPath();
  EXPECT_EQ(monitor, root.path() + "/usr/lib/halvoagent/HalvoAgent Monitor");
  test::TempDir folder;
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(folder / name) << text; };
  write("quoted.desktop", "[Desktop Entry]\nName=Anything\nExec=\"" + monitor + "\" --hidden\n");
  write("escaped.desktop", "[Desktop Entry]\nExec=\"" + root.path() + "/usr/lib/halvoagent/HalvoAgent\\sMonitor\"\n");
  // Here the undone \s is a blank outside quotes, so the program ends at "HalvoAgent" and is not
  // the monitor. There is no Name to match either.
  write("split.desktop", "[Desktop Entry]\nExec=" + root.path() + "/usr/lib/halvoagent/HalvoAgent\\sMonitor\n");
  // The unquoted blank makes the program /nonexistent/HalvoAgent, which does not exist, so the
  // name decides.
  write("moved.desktop", "[Desktop Entry]\nName=HalvoAgent Monitor\nExec=/nonexistent/HalvoAgent Monitor\n");
  write("noexec.desktop", "[Desktop Entry]\nName=HalvoAgent Monitor\n");
  write("same-name.desktop", "[Desktop Entry]\nName=HalvoAgent Monitor\nExec=/bin/true\n");
  // A bare program name counts as present when the search path has it.
  write("in-path.desktop", "[Desktop Entry]\nName=HalvoAgent Monitor\nExec=true\n");
  write("other.desktop", "[Desktop Entry]\nName=Other\nExec=/nonexistent/other\n");
  write("monitor.txt", "[Desktop Entry]\nExec=\"" + monitor + "\"\n");
  fs::create_symlink(folder / "quoted.desktop", folder / "link.desktop");

  LoginItemRemoval removal = removeMonitorLoginItems(folder.path().string(), monitor);
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(removal.removed.begin(), removal.removed.end());
  EXPECT_EQ(removal.removed,
            (std::vector<std::string>{"escaped.desktop", "moved.desktop", "noexec.desktop", "quoted.desktop"}));
  EXPECT_TRUE(removal.failed.empty());
  for (const char* kept : {"split.desktop", "same-name.desktop", "in-path.desktop", "other.desktop", "monitor.txt"})
    EXPECT_TRUE(fs::exists(folder / kept)) << kept;
  // The link's target has just been removed; exists() would follow the link and report false.
  EXPECT_TRUE(fs::is_symlink(folder / "link.desktop"));

  EXPECT_TRUE(removeMonitorLoginItems((folder / "missing").string(), monitor).failed.empty());
}

TEST(LoginItems, TheAutostartFolderFollowsAnAbsoluteConfigHome) {
  const char* saved = getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string previous = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(autostartFolder("/home/u"), "/cfg/autostart");
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(autostartFolder("/home/u"), "/home/u/.config/autostart");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(autostartFolder("/home/u"), "/home/u/.config/autostart");
  if (saved) setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
}

}  // namespace
}  // namespace ha
