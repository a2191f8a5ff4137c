// labels: unit parser
// The outside input of references and volumes: 80 bytes from the client, and the kernel's
// mount table. A reference decodes only in the exact form it was written; the table reads
// escaped mount points; the registry stays within its bound.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <deque>
#include <map>
#include <random>

#include "filemanager/macfs/mount_table.h"
#include "filemanager/macfs/reference_codec.h"
#include "filemanager/macfs/reference_registry.h"

using namespace ha::macfs;

namespace {

ReferenceFields handleFields() {
  ReferenceFields f;
  f.volume = uint64_t(7) << 32 | 3;
  f.inode = 4242;
  f.handleType = 1;
  f.handleLength = 8;
  for (int i = 0; i < 8; ++i) f.handle[i] = uint8_t(i + 1);
  f.parentType = 1;
  f.parentLength = 8;
  f.parent[0] = 2;
  return f;
}

// Rewrites the check word, as a forger who knows the layout would.
ItemRef withCheckWord(ItemRef r) {
  uint32_t check = uint32_t(::crc32(0, r.bytes.data(), 76));
  std::memcpy(r.bytes.data() + 76, &check, 4);
  return r;
}

TEST(ReferenceCodec, WhatIsWrittenReadsBackAndEveryChangedByteIsRefused) {
  const ItemRef ref = encodeReference(handleFields());
  EXPECT_FALSE(ref.isNull());
  auto back = decodeReference(ref);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->inode, 4242u);
  EXPECT_EQ(back->volume, uint64_t(7) << 32 | 3);
  EXPECT_EQ(encodeReference(*back), ref);
  for (size_t i = 0; i < ItemRef::kSize; ++i) {
    ItemRef changed = ref;
    changed.bytes[i] ^= 0x10;
    EXPECT_FALSE(decodeReference(changed)) << "byte " << i;
  }
  EXPECT_FALSE(decodeReference(ItemRef{}));
}

// References handed out before stay readable: the check word is zlib's CRC-32 of the first
// 76 bytes, whatever they hold.
TEST(ReferenceCodec, TheCheckWordIsZlibsCrc) {
  std::mt19937 random(7);
  for (int n = 0; n < 200; ++n) {
    ReferenceFields f = handleFields();
    f.volume = uint64_t(random()) << 32 | random();
    f.inode = uint64_t(random()) << 32 | random();
    f.handleType = int32_t(random());
    for (auto& b : f.handle) b = uint8_t(random());
    for (auto& b : f.parent) b = uint8_t(random());
    f.handleLength = uint8_t(1 + random() % f.handle.size());
    f.parentLength = uint8_t(random() % (f.parent.size() + 1));
    const ItemRef r = encodeReference(f);
    EXPECT_EQ(withCheckWord(r), r) << n;
  }
}

TEST(ReferenceCodec, FormsTheStoreNeverWritesAreRefusedEvenWithAGoodCheckWord) {
  const ItemRef good = encodeReference(handleFields());
  struct Row {
    const char* what;
    size_t at;
    uint8_t value;
  };
  for (const auto& row : {Row{"version", 4, 2}, Row{"route", 5, 3}, Row{"item handle too long", 6, 25},
                          Row{"parent handle too long", 7, 21}, Row{"no item handle", 6, 0},
                          Row{"bytes past the handle", 40, 9}, Row{"bytes past the parent", 70, 9}}) {
    ItemRef forged = good;
    forged.bytes[row.at] = row.value;
    EXPECT_FALSE(decodeReference(withCheckWord(forged))) << row.what;
  }
  ReferenceFields registry;
  registry.route = ReferenceFields::Route::Registry;
  registry.handleType = 5;
  ItemRef r = encodeReference(registry);
  EXPECT_TRUE(decodeReference(r));
  r.bytes[6] = 1;  // a registry reference carries no handle
  EXPECT_FALSE(decodeReference(withCheckWord(r)));
}

// A reference to one link of a hard-linked file keeps a word of the link's name: it reads
// back, and a form that names no link or holds too long a handle for the word is refused.
TEST(ReferenceCodec, AReferenceNamingALinkReadsBackAndItsOtherFormsAreRefused) {
  ReferenceFields f = handleFields();
  f.link = linkWordOf("report-twin.txt");
  ASSERT_NE(f.link, 0u);
  EXPECT_NE(f.link, linkWordOf("report.txt"));
  const ItemRef linked = encodeReference(f);
  EXPECT_NE(linked, encodeReference(handleFields()));
  auto back = decodeReference(linked);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->link, f.link);
  EXPECT_EQ(encodeReference(*back), linked);
  for (size_t i = 0; i < ItemRef::kSize; ++i) {
    ItemRef changed = linked;
    changed.bytes[i] ^= 0x10;
    EXPECT_FALSE(decodeReference(changed)) << "byte " << i;
  }
  ItemRef noLink = linked;
  std::memset(noLink.bytes.data() + 52, 0, 4);
  EXPECT_FALSE(decodeReference(withCheckWord(noLink)));
  ItemRef longHandle = linked;
  longHandle.bytes[6] = 21;
  EXPECT_FALSE(decodeReference(withCheckWord(longHandle)));
}

TEST(MountTable, ReadsEscapedMountPointsAndPrefersWholeVolumes) {
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 8:1 /srv/data /mnt/with\\040space rw - ext4 /dev/sda1 rw\n"
      "41 22 0:45 / /mnt/btr rw,noatime - btrfs /dev/loop3 rw,space_cache=v2\n"
      "garbage line\n"
      "42 22 7:0 / /a rw no-dash-here ext4\n";
  auto t = MountTable::parse(text);
  ASSERT_EQ(t.entries().size(), 3u);
  EXPECT_EQ(t.byMountID(40)->mountPoint, "/mnt/with space");
  EXPECT_EQ(t.byMountID(40)->root, "/srv/data");
  EXPECT_EQ(t.forVolume(uint64_t(8) << 32 | 1)->mountPoint, "/");
  EXPECT_EQ(t.byMountID(41)->fsType, "btrfs");
  EXPECT_EQ(t.byMountID(41)->source, "/dev/loop3");
  EXPECT_EQ(t.forVolume(99), nullptr);
}

TEST(VolumeRefNums, AreNegativeStableAndDistinct) {
  const int16_t a = volumeRefNum(uint64_t(8) << 32 | 1), b = volumeRefNum(uint64_t(8) << 32 | 2);
  EXPECT_LT(a, -1);
  EXPECT_LT(b, -1);
  EXPECT_NE(a, b);
  EXPECT_EQ(volumeRefNum(uint64_t(8) << 32 | 1), a);
}

TEST(ReferenceRegistry, KeepsOneSlotPerItemAndForgetsTheOldestWhenFull) {
  ReferenceRegistry registry(2);
  const uint32_t first = registry.remember(1, 10, "/a");
  EXPECT_NE(first, 0u);
  EXPECT_EQ(registry.remember(1, 10, "/a2"), first);
  EXPECT_EQ(registry.find(first)->path, "/a2");
  registry.remember(1, 11, "/b");
  registry.remember(1, 12, "/c");
  EXPECT_FALSE(registry.find(first));
  EXPECT_FALSE(registry.lastPath(1, 10));
  EXPECT_EQ(*registry.lastPath(1, 12), "/c");
}

// Many more items than places, some named again while remembered (which keeps their slot
// and their age): the registry answers as a plain map with a queue of its slots would.
TEST(ReferenceRegistry, ChurnThroughManyItemsMatchesAPlainModel) {
  constexpr size_t kCapacity = 500;
  ReferenceRegistry registry(kCapacity);
  std::map<std::pair<uint64_t, uint64_t>, std::pair<uint32_t, std::string>> model;
  std::deque<std::pair<uint64_t, uint64_t>> order;
  std::mt19937 random(7);
  uint32_t nextSlot = 1;
  for (int n = 0; n < 20000; ++n) {
    // Clustered inodes on two volumes, as a folder's entries are.
    const std::pair<uint64_t, uint64_t> item{random() % 2 + 1, 1000 + random() % 3000};
    const std::string path = "/p" + std::to_string(n);
    uint32_t expected;
    if (auto it = model.find(item); it != model.end()) {
      it->second.second = path;
      expected = it->second.first;
    } else {
      if (model.size() == kCapacity) {
        model.erase(order.front());
        order.pop_front();
      }
      expected = nextSlot++;
      model[item] = {expected, path};
      order.push_back(item);
    }
    ASSERT_EQ(registry.remember(item.first, item.second, path), expected) << n;
    if (n % 97 == 0) {
      for (const auto& [key, value] : model) {
        ASSERT_EQ(registry.lastPath(key.first, key.second), value.second);
        auto entry = registry.find(value.first);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->inode, key.second);
      }
      EXPECT_FALSE(registry.find(nextSlot));
      EXPECT_FALSE(registry.find(model.at(order.front()).first - 1));
    }
  }
}

}  // namespace
