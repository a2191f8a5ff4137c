// labels: unit
// The readers of the Core Storage and APFS detail dictionaries, over hand-written fixtures
// in the disk utility's shape and copies of them with a level taken out.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/plist.h"
#include "pane/model/storage_details.h"
#include "support/test_paths.h"

namespace ha::test {
namespace {

namespace cs = pane::core_storage;
namespace apfs = pane::apfs;
using Strings = std::vector<std::string>;

// Reads the whole file as bytes and parses it. When parsing fails, the expectation records the
// fixture's name and an empty dictionary is returned, so the calling test goes on to ordinary
// mismatches and never dereferences an empty result.
Value fixture(const std::string& name) {
  std::ifstream in(std::string(HA_TESTDATA_DIR) + "/volumes/details/" + name, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  auto v = parsePropertyList(bytes);
  EXPECT_TRUE(v && v->isDictionary()) << name;
  return v ? *v : Value::dictionary();
}

// Takes the dictionary by value, so the key is erased from a copy and the caller's fixture stays
// whole for the next case. It reaches the top level only: to drop a nested key, the inner
// dictionary goes through here and the result is put back by with().
Value without(Value d, const std::string& key) {
  d.dictionaryValue().erase(key);
  return d;
}

// Adds the key or replaces its value, again in a copy. Nesting the calls edits a deeper level, as
// in with(full, "Volume", without(volume, "Roles")).
Value with(Value d, const std::string& key, Value v) {
  d.dictionaryValue()[key] = std::move(v);
  return d;
}

TEST(StorageDetails, CoreStorageFactsByLevelAndNothingWhereALevelIsMissing) {
  const Value full = fixture("core-storage-details.plist");
  EXPECT_EQ(cs::logicalVolumeID(full), "3D4E5F60-7182-4934-A5B6-C7D8E9F0A1B2");
  EXPECT_EQ(cs::logicalVolumeName(full), "Fusion HD");
  EXPECT_EQ(cs::logicalVolumeDeviceID(full), "disk2");
  EXPECT_EQ(cs::logicalVolumeFamilyID(full), "4E5F6071-8293-4A45-B6C7-D8E9F0A1B2C3");
  EXPECT_EQ(cs::logicalVolumeGroupID(full), "5F607182-93A4-4B56-87D8-E9F0A1B2C3D4");
  EXPECT_EQ(cs::physicalVolumeDeviceIDs(full), (Strings{"disk0s2", "disk1s2"}));  // the one without an ID skipped

  // One flag stands for each level: lv covers the volume's ID, name and device together, since all
  // three come from the "LV" dictionary. Taking out one level must leave the answers of the others
  // unchanged.
  struct Case {
    const char* what;
    Value details;
    bool lv, lvf, lvg;
    std::optional<Strings> pvs;
  } cases[] = {
      {"no LV", without(full, "LV"), false, true, true, Strings{"disk0s2", "disk1s2"}},
      {"no LVF", without(full, "LVF"), true, false, true, Strings{"disk0s2", "disk1s2"}},
      {"no LVG", without(full, "LVG"), true, true, false, Strings{"disk0s2", "disk1s2"}},
      {"no PVS", without(full, "PVS"), true, true, true, std::nullopt},
      {"empty PVS", with(full, "PVS", Value::array()), true, true, true, Strings{}},
      {"LV not a dictionary", with(full, "LV", Value::string("disk2")), false, true, true, Strings{"disk0s2", "disk1s2"}},
      {"not a dictionary", Value::string("x"), false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Presence is enough here, because the values themselves were compared on the full fixture
    // above.
    EXPECT_EQ(cs::logicalVolumeID(c.details).has_value(), c.lv);
    EXPECT_EQ(cs::logicalVolumeName(c.details).has_value(), c.lv);
    EXPECT_EQ(cs::logicalVolumeDeviceID(c.details).has_value(), c.lv);
    EXPECT_EQ(cs::logicalVolumeFamilyID(c.details).has_value(), c.lvf);
    EXPECT_EQ(cs::logicalVolumeGroupID(c.details).has_value(), c.lvg);
    // Compared as optionals, so a missing list and an empty one stay distinct: "no PVS" expects
    // nullopt, "empty PVS" an engaged list of no entries.
    EXPECT_EQ(cs::physicalVolumeDeviceIDs(c.details), c.pvs);
  }
}

TEST(StorageDetails, ApfsFactsOfTheVolumeItsContainerAndStores) {
  const Value full = fixture("apfs-details.plist");
  EXPECT_EQ(apfs::containerID(full), "6C1E2A3B-0D4F-4E5A-9B8C-7D6E5F4A3B2C");
  EXPECT_EQ(apfs::containerLogicalDeviceID(full), "disk3");
  EXPECT_EQ(apfs::volumeID(full), "9F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A");
  EXPECT_EQ(apfs::volumeDeviceID(full), "disk3s5");
  EXPECT_EQ(apfs::volumeName(full), "Work HD - Data");
  EXPECT_EQ(apfs::volumeRole(full), "Data,User");  // in the list's order
  EXPECT_TRUE(apfs::volumeIsEncrypted(full));
  EXPECT_EQ(apfs::physicalStoreDeviceIDs(full), (Strings{"disk0s2", "disk1s2"}));

  // Missing and empty are treated differently by field. Roles give nullopt both when the key is
  // gone and when its list is empty, while stores give nullopt only when gone and an empty list
  // when empty. Encryption is a plain bool, so a missing volume reads as false.
  struct Case {
    const char* what;
    Value details;
    std::optional<std::string> role;
    bool encrypted;
    std::optional<Strings> stores;
    bool container;
  } cases[] = {
      {"no volume", without(full, "Volume"), std::nullopt, false, Strings{"disk0s2", "disk1s2"}, true},
      {"no roles", with(full, "Volume", without(*full.find("Volume"), "Roles")), std::nullopt, true,
       Strings{"disk0s2", "disk1s2"}, true},
      {"empty roles", with(full, "Volume", with(*full.find("Volume"), "Roles", Value::array())), std::nullopt, true,
       Strings{"disk0s2", "disk1s2"}, true},
      {"no stores", without(full, "Stores"), "Data,User", true, std::nullopt, true},
      {"empty stores", with(full, "Stores", Value::array()), "Data,User", true, Strings{}, true},
      {"no container", without(full, "Container"), "Data,User", true, Strings{"disk0s2", "disk1s2"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(apfs::volumeRole(c.details), c.role);
    EXPECT_EQ(apfs::volumeIsEncrypted(c.details), c.encrypted);
    EXPECT_EQ(apfs::physicalStoreDeviceIDs(c.details), c.stores);
    EXPECT_EQ(apfs::containerID(c.details).has_value(), c.container);
    // Siblings are looked up through the container, so they share its flag: without "Container"
    // there is no list at all, even though the volume itself is still readable.
    EXPECT_EQ(apfs::siblingVolumes(c.details).has_value(), c.container);
  }
}

TEST(StorageDetails, SiblingsCarryTheContainerAndStoresAndAreFoundByNameInAnyCase) {
  const Value full = fixture("apfs-details.plist");
  auto siblings = apfs::siblingVolumes(full);
  // Fatal, since the list is dereferenced right below; the size check after it likewise guards the
  // indexing by [0].
  ASSERT_TRUE(siblings);
  ASSERT_EQ(siblings->size(), 3u);  // the volume's own entry among them
  Strings names;
  for (const Value& s : *siblings) {
    // A sibling without a name shows up as "?" in the comparison below, where it can be seen, and
    // does not break the loop.
    names.push_back(apfs::volumeName(s).value_or("?"));
    // Each sibling has the shape of a full details dictionary, so the same readers work on it;
    // container and stores must equal those of the dictionary it was made from.
    EXPECT_EQ(apfs::containerID(s), apfs::containerID(full));
    EXPECT_EQ(apfs::physicalStoreDeviceIDs(s), apfs::physicalStoreDeviceIDs(full));
  }
  EXPECT_EQ(names, (Strings{"Work HD", "Work HD - Data", "Preboot"}));
  EXPECT_EQ(apfs::volumeRole((*siblings)[0]), "System");
  EXPECT_FALSE(apfs::volumeIsEncrypted((*siblings)[0]));

  // Differs from "Work HD" in case alone and must match it, not "Work HD - Data", which merely
  // begins with the same words; the device disk3s1 tells the two apart.
  auto system = apfs::siblingVolumeNamed(full, "work hd");
  ASSERT_TRUE(system);
  EXPECT_EQ(apfs::volumeDeviceID(*system), "disk3s1");
  // Part of a name is no match: the whole name has to agree.
  EXPECT_FALSE(apfs::siblingVolumeNamed(full, "work"));
  // "Preboot" is among the siblings of the full fixture, so the empty answer here comes from the
  // missing container.
  EXPECT_FALSE(apfs::siblingVolumeNamed(without(full, "Container"), "Preboot"));

  // Without stores the siblings are made all the same, carrying none.
  auto bare = apfs::siblingVolumes(without(full, "Stores"));
  // Fatal because front() below needs an existing list.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->size(), 3u);
  EXPECT_FALSE(apfs::physicalStoreDeviceIDs(bare->front()));
  // The dictionary read is left as it was.
  EXPECT_EQ(full, fixture("apfs-details.plist"));
}

}  // namespace
}  // namespace ha::test
