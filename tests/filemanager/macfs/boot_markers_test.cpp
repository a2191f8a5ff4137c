// labels: unit
// Bootability from a volume's markers: fixture trees of systems (os-release in etc/ or
// usr/lib/, a kernel in boot/ or usr/lib/modules/), the ones that must not count (a marker
// alone, a link out of the volume, a folder where a file belongs), and the packing of the
// version from VERSION_ID.
#include "filemanager/macfs/boot_markers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace {

using ha::macfs::Bootability;
namespace fs = std::filesystem;

TEST(BootMarkers, VersionIDsPackAsMajorMinorPatch) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"12", 12000000},        {"22.04", 22004000}, {"10.13.6", 10013006}, {"10.14", 10014000},
      {"3.18.4", 3018004},     {"1.2.3.4", 1002003}, {"", 0},             {"rolling", 0},
      {"2024.1", 2024001000},  {"7.1000", 7999000},
  };
  for (const auto& [text, packed] : cases) EXPECT_EQ(ha::macfs::packedOSVersion(text), packed) << text;
}

TEST(BootMarkers, OsReleaseValuesAreReadByTheirWholeKey) {
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "VERSION_ID", "12"},
      {"VERSION=\"22.04.4 LTS\"\nVERSION_ID=22.04\n", "VERSION_ID", "22.04"},  // VERSION is not VERSION_ID
      {"VERSION_ID='3.18.4'\r\n", "VERSION_ID", "3.18.4"},
      {"  VERSION_ID=\"9\"", "VERSION_ID", "9"},
      {"VERSION_CODENAME=bookworm\n", "VERSION_ID", std::nullopt},
      {"", "VERSION_ID", std::nullopt},
  };
  for (const auto& [text, key, value] : cases) EXPECT_EQ(ha::macfs::osReleaseValue(text, key), value) << text;
}

// A tree of files and links from a table: "path" → contents, or "->target" for a link, or
// "/" at the end for a folder.
void makeTree(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& items) {
  for (const auto& [path, what] : items) {
    const fs::path at = root / path;
    if (path.ends_with("/")) {
      fs::create_directories(at);
      continue;
    }
    fs::create_directories(at.parent_path());
    if (what.starts_with("->"))
      fs::create_symlink(what.substr(2), at);
    else
      std::ofstream(at) << what;
  }
}

TEST(BootMarkers, FixtureTrees) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> tree;
    Bootability want;
  };
  const std::string debian = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n";
  const std::string ubuntu = "NAME=\"Ubuntu\"\nVERSION=\"22.04.4 LTS (Jammy Jellyfish)\"\nVERSION_ID=\"22.04\"\n";
  const Case cases[] = {
      {"Debian: etc/os-release, boot/vmlinuz-*",
       {{"etc/os-release", debian}, {"boot/vmlinuz-6.1.0-18-amd64", "kernel"}},
       {true, 12000000}},
      {"Ubuntu: etc/os-release a relative link into usr/lib, the kernel in usr/lib/modules",
       {{"usr/lib/os-release", ubuntu}, {"etc/os-release", "->../usr/lib/os-release"},
        {"usr/lib/modules/6.8.0-31-generic/vmlinuz", "kernel"}},
       {true, 22004000}},
      {"no VERSION_ID", {{"etc/os-release", "ID=arch\n"}, {"boot/vmlinuz-linux", "kernel"}}, {true, 0}},
      {"os-release alone", {{"etc/os-release", debian}}, {}},
      {"a kernel alone", {{"boot/vmlinuz", "kernel"}}, {}},
      {"os-release only as a link out of the volume",
       {{"etc/os-release", "->/etc/os-release"}, {"boot/vmlinuz", "kernel"}},
       {}},
      {"a folder named os-release", {{"etc/os-release/", ""}, {"boot/vmlinuz", "kernel"}}, {}},
      {"the kernel only as a link", {{"etc/os-release", debian}, {"boot/vmlinuz", "->/boot/vmlinuz"}}, {}},
      {"boot is a link", {{"etc/os-release", debian}, {"real/vmlinuz", "kernel"}, {"boot", "->real"}}, {}},
      {"a module folder without a kernel", {{"etc/os-release", debian}, {"usr/lib/modules/6.1/", ""}}, {}},
      {"other files in boot", {{"etc/os-release", debian}, {"boot/initrd.img", "x"}, {"boot/grub/", ""}}, {}},
  };
  for (const auto& c : cases) {
    ha::test::TempDir volume;
    makeTree(volume.path(), c.tree);
    EXPECT_EQ(ha::macfs::bootabilityAtPath(volume.path().string()), c.want) << c.name;
  }
  EXPECT_EQ(ha::macfs::bootabilityAtPath("/no/such/volume"), Bootability{});
}

}  // namespace
