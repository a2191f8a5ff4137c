// labels: unit
// The volume icon: which manager is asked for what, in which order, what is kept, that it
// is asked once per mounted period (until cleared), and the "Unknown" picture when nobody
// has one, with scripted managers and with this machine's own manager.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>

#include "filemanager/console_capture.h"
#include "pane/model/icon_picture.h"
#include "pane/model/local_volume_file_manager.h"
#include "pane/model/volume_model_fixture.h"
#include "support/temp_dir.h"

namespace ha::test {
namespace {

using pane::VolumeSpecifier;

// The paths only have to differ, so that an expected icon shows which manager and which request it
// came from. The archive test alone puts picture files behind the two paths of kRootIcon.
const ops::Icon kRootIcon = {{32, "/icons/volume-32.png"}, {128, "/icons/volume-128.png"}};
const ops::Icon kSharedRootIcon = {{32, "/shared/volume.png"}};
const ops::Icon kComputerIcon = {{48, "/icons/computer.png"}};
const ops::Icon kRootTypeIcon = {{16, "/shared/root-type.png"}};

// Making a specifier already asks the manager for the volume's facts, so the icon requests are
// filtered out by prefix. Their order is kept, so comparing the result with a list checks both who
// was asked and in what sequence.
std::vector<std::string> iconCalls(const FakeFileManager& fm) {
  std::vector<std::string> out;
  for (const auto& c : fm.calls())
    if (c.starts_with("icon")) out.push_back(c);
  return out;
}

// The shared local manager is a global that icon() falls back on. SetUp installs a scripted one
// and TearDown takes it out again, so no test leaves its fake behind for the next.
class VolumeSpecifierIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    useKeyTexts();
    pane::setSharedLocalFileManager(shared_);
  }
  void TearDown() override { pane::setSharedLocalFileManager(nullptr); }

  // A mounted data volume seen through a manager scripted by `edit`.
  std::pair<std::shared_ptr<FakeFileManager>, pane::VolumeSpecifierPtr> mounted(
      const std::function<void(FakeFileManager::Script&)>& edit) {
    // The script is edited before withPath, because the specifier reads the volume while it is
    // being made. The manager is handed back too, so a test can change its answers later and count
    // its calls.
    auto fm = fakeWith({dataVolume()});
    fm->script(edit);
    auto spec = VolumeSpecifier::withPath("/media/data", fm);
    EXPECT_TRUE(spec);
    return {fm, spec};
  }

  std::shared_ptr<FakeFileManager> shared_ = std::make_shared<FakeFileManager>();
};

TEST_F(VolumeSpecifierIcon, ManagersAreAskedInOrderAndTheFirstNonEmptyIconIsKept) {
  // The keys of the icon maps name a request: "file" with a path, "computer", or "type root". The
  // two call lists are the exact requests expected of each manager, and an empty list states that
  // this manager is not asked for an icon at all.
  struct Case {
    const char* name;
    bool retrievesIcons, local;
    std::map<std::string, ops::Icon, std::less<>> managerIcons, sharedIcons;
    ops::Icon want;
    std::vector<std::string> managerCalls, sharedCalls;
  };
  const std::string file = "file /media/data";
  const Case cases[] = {
      {"a manager that retrieves icons answers for the root",
       true, false, {{file, kRootIcon}, {"computer", kComputerIcon}}, {{file, kSharedRootIcon}},
       kRootIcon, {"iconForFile /media/data"}, {}},
      {"a manager that retrieves icons and has none: no one else is asked",
       true, true, {{"computer", kComputerIcon}}, {{file, kSharedRootIcon}, {"type root", kRootTypeIcon}},
       VolumeSpecifier::unknownIcon(), {"iconForFile /media/data"}, {}},
      {"local: the shared local manager's icon of the root",
       false, true, {{file, kRootIcon}, {"computer", kComputerIcon}}, {{file, kSharedRootIcon}},
       kSharedRootIcon, {}, {"iconForFile /media/data"}},
      {"local, the shared manager has none: the computer",
       false, true, {{"computer", kComputerIcon}}, {{file, {}}, {"type root", kRootTypeIcon}},
       kComputerIcon, {"iconForComputer "}, {"iconForFile /media/data"}},
      {"local, no computer either: the shared manager's 'root' type",
       false, true, {}, {{"type root", kRootTypeIcon}},
       kRootTypeIcon, {"iconForComputer "}, {"iconForFile /media/data", "iconForFileType root"}},
      {"not local: the computer, the shared manager's root is not asked",
       false, false, {{"computer", kComputerIcon}}, {{file, kSharedRootIcon}},
       kComputerIcon, {"iconForComputer "}, {}},
      {"not local, no computer: the shared manager's 'root' type",
       false, false, {}, {{"type root", kRootTypeIcon}},
       kRootTypeIcon, {"iconForComputer "}, {"iconForFileType root"}},
      {"nobody has one: the Unknown picture",
       false, true, {}, {},
       VolumeSpecifier::unknownIcon(), {"iconForComputer "}, {"iconForFile /media/data", "iconForFileType root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shared manager for each row keeps the calls of earlier rows out of sharedCalls. It has
    // to be installed again, since the global still holds the previous one.
    shared_ = std::make_shared<FakeFileManager>();
    shared_->script([&](FakeFileManager::Script& s) { s.icons = c.sharedIcons; });
    pane::setSharedLocalFileManager(shared_);
    auto [fm, spec] = mounted([&](FakeFileManager::Script& s) {
      s.retrievesIcons = c.retrievesIcons;
      s.local = c.local;
      s.icons = c.managerIcons;
    });
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->icon(), c.want);
    EXPECT_EQ(iconCalls(*fm), c.managerCalls);
    EXPECT_EQ(iconCalls(*shared_), c.sharedCalls);
    // The flag is set also in the rows that end with the Unknown picture: a search that found
    // nothing counts as done and is not repeated at the next icon().
    EXPECT_TRUE(spec->fields().volumeIconRetrieved);
  }
}

TEST_F(VolumeSpecifierIcon, AskedOncePerMountedPeriodUntilClearedOrTheRootMoves) {
  auto [fm, spec] = mounted([](FakeFileManager::Script& s) {
    s.retrievesIcons = true;
    s.icons = {{"file /media/data", kRootIcon}};
  });
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->icon(), kRootIcon);
  // Found once: kept, even when the manager would now answer otherwise.
  fm->script([](FakeFileManager::Script& s) { s.icons["file /media/data"] = kComputerIcon; });
  EXPECT_EQ(spec->icon(), kRootIcon);
  EXPECT_EQ(iconCalls(*fm).size(), 1u);

  // Clearing drops the kept icon and makes the next icon() ask again, so the answer scripted above
  // shows now and the count goes from 1 to 2.
  spec->clearIcon();
  EXPECT_FALSE(spec->fields().volumeIcon);
  EXPECT_EQ(spec->icon(), kComputerIcon);
  EXPECT_EQ(iconCalls(*fm).size(), 2u);

  // A new root path asks again; an empty answer keeps what was had.
  fm->script([](FakeFileManager::Script& s) { s.icons.clear(); });
  // The path is the same as before; setting it this way is enough to have the manager asked again.
  // The count of 3 proves the request was made, and the computer icon still shown proves that its
  // empty answer did not overwrite the kept one.
  spec->forceNewVolumeRootPath("/media/data");
  EXPECT_EQ(spec->icon(), kComputerIcon);
  EXPECT_EQ(iconCalls(*fm).size(), 3u);
}

TEST_F(VolumeSpecifierIcon, AVolumeThatIsNotMountedIsNotAskedForAndShowsWhatWasKept) {
  auto [fm, spec] = mounted([](FakeFileManager::Script& s) {
    s.retrievesIcons = true;
    s.icons = {{"file /media/data", kRootIcon}};
  });
  ASSERT_TRUE(spec);
  // Without volumes in the script the manager no longer reports the path as mounted. icon() then
  // returns the Unknown picture without asking, and the retrieved flag stays false, so the search
  // is still owed.
  fm->script([](FakeFileManager::Script& s) { s.volumes.clear(); });
  EXPECT_EQ(spec->icon(), VolumeSpecifier::unknownIcon());
  EXPECT_FALSE(spec->fields().volumeIconRetrieved);
  EXPECT_TRUE(iconCalls(*fm).empty());

  // An archived picture is dropped when cleared.
  spec->updateFields([](pane::VolumeSpecifierFields& f) { f.volumeIconTIFF = Bytes{'I', 'I', '*', 0}; });
  spec->clearIcon();
  EXPECT_FALSE(spec->fields().volumeIconTIFF);
}

TEST_F(VolumeSpecifierIcon, UnknownIsTheSettingsBundlesPicture) {
  const ops::Icon unknown = VolumeSpecifier::unknownIcon();
  // One representation of 32 points, found by the end of its path because the folder before it
  // depends on where the resources lie.
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].width, 32u);
  EXPECT_TRUE(unknown[0].file.ends_with("/halvoagent/settings/Unknown.png")) << unknown[0].file;
}

// A square PNG of one colour.
void writePNG(const std::filesystem::path& path, uint32_t side, uint32_t rgba) {
  // Each pixel is pushed from the highest byte down, so 0xFF0000FF becomes FF 00 00 FF: red,
  // green, blue, alpha. The row stride of 0 lets libpng take the rows as packed without gaps. A
  // failed ASSERT here leaves this helper but not the calling test.
  std::filesystem::create_directories(path.parent_path());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = side;
  image.height = side;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels;
  for (uint32_t i = 0; i < side * side; ++i)
    for (int shift : {24, 16, 8, 0}) pixels.push_back(uint8_t(rgba >> shift));
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
}

struct TIFFPicture {
  uint32_t width = 0, height = 0, firstPixel = 0;  // ABGR, as libtiff reads it
};
// libtiff is given a path here, so the bytes go through a temporary file. The output stream is a
// temporary that closes at the end of its statement, which puts the data on disk before TIFFOpen
// reads it. Nothing is returned for data that does not open, does not decode or has no pixels.
std::optional<TIFFPicture> readTIFF(const Bytes& data) {
  TempDir dir;
  const auto path = dir / "icon.tiff";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return std::nullopt;
  TIFFPicture p;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &p.width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &p.height);
  std::vector<uint32_t> raster(size_t(p.width) * p.height);
  // The top-left orientation makes raster[0] the first pixel of the picture's top row; libtiff's
  // plain call would put the bottom row first.
  const bool ok = TIFFReadRGBAImageOriented(tiff, p.width, p.height, raster.data(), ORIENTATION_TOPLEFT, 0) == 1;
  TIFFClose(tiff);
  if (!ok || raster.empty()) return std::nullopt;
  p.firstPixel = raster[0];
  return p;
}

TEST(IconPicture, TheLargestRepresentationOfAtMost32PointsElseTheSmallestIsRead) {
  struct Case {
    ops::Icon icon;
    std::vector<std::string> read;
  } cases[] = {
      {{{16, "a"}, {32, "b"}, {128, "c"}}, {"b"}},
      {{{128, "c"}, {48, "d"}, {256, "e"}}, {"d"}},
      {{{16, "a"}}, {"a"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The reader notes the path and answers with bytes that are no PNG, so each row yields no TIFF
    // and just the choice is tested. Of 16, 32 and 128 it is 32, the largest within the limit; of
    // 128, 48 and 256 none fits, so it is 48, the smallest. One path per row also shows that no
    // other representation is tried when the first cannot be decoded.
    std::vector<std::string> read;
    EXPECT_FALSE(pane::iconTIFF(c.icon, [&](const std::string& path) {
      read.push_back(path);
      return std::optional<Bytes>(Bytes{'n', 'o', 't', ' ', 'p', 'n', 'g'});
    }));
    EXPECT_EQ(read, c.read);
  }
}

// The retrieved icon is archived as one TIFF picture, read through the manager that gave it.
TEST_F(VolumeSpecifierIcon, TheKeptIconIsArchivedAsOneTIFFPicture) {
  TempDir files;
  // The two pictures differ in size and colour, so the test can tell which was archived. itemRoot
  // puts the temporary folder in front of the icon's paths: "/icons/volume-32.png" is read from
  // icons/volume-32.png inside it.
  writePNG(files / "icons/volume-32.png", 32, 0xFF0000FF);
  writePNG(files / "icons/volume-128.png", 128, 0x0000FFFF);
  auto [fm, spec] = mounted([&](FakeFileManager::Script& s) {
    s.retrievesIcons = true;
    s.icons = {{"file /media/data", kRootIcon}};
    s.itemRoot = files.path().string();
  });
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->icon(), kRootIcon);
  const auto tiff = spec->fields().volumeIconTIFF;
  ASSERT_TRUE(tiff);
  const auto picture = readTIFF(*tiff);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 32u);
  EXPECT_EQ(picture->height, 32u);
  // In ABGR order opaque red is FF 00 00 FF, the same number as in RGBA. The blue of the larger
  // picture would read as 0xFFFF0000.
  EXPECT_EQ(picture->firstPixel, 0xFF0000FFu);  // opaque red
  const auto archived = spec->archiveDictionary();
  ASSERT_TRUE(archived.count("vs33"));
  EXPECT_EQ(archived.at("vs33").dataValue(), *tiff);

  // A picture file that is no PNG: the icon is kept, without a picture to archive.
  std::ofstream(files / "icons/volume-32.png") << "not a png";
  // The file was replaced behind the specifier's back; without clearing, the kept icon and its
  // first TIFF would be returned and the new bytes not read.
  spec->clearIcon();
  EXPECT_EQ(spec->icon(), kRootIcon);
  EXPECT_FALSE(spec->fields().volumeIconTIFF);
}

// This machine's manager retrieves icons and has none for items: a mounted volume shows the
// Unknown picture, and the manager is asked again only after the icon is cleared.
TEST_F(VolumeSpecifierIcon, TheLocalManagerAnswersNothingAndIsAskedOnceUntilCleared) {
  TempDir folder;
  auto fm = std::make_shared<pane::LocalVolumeFileManager>();
  fm->setAuditEnabled(true);
  auto spec = VolumeSpecifier::withPath(folder.path().string(), fm);
  ASSERT_TRUE(spec);
  // The capture starts after the specifier is made, so the counts below cover the icon requests
  // alone. With auditing on, each request that fails logs one line: one after two calls of icon(),
  // two once the icon was cleared.
  ConsoleCapture console;
  EXPECT_EQ(spec->icon(), VolumeSpecifier::unknownIcon());
  ASSERT_TRUE(spec->fields().volumeIconRetrieved) << "the volume should count as mounted";
  EXPECT_EQ(spec->icon(), VolumeSpecifier::unknownIcon());
  EXPECT_EQ(console.linesContaining("iconForFile: errcode").size(), 1u);
  spec->clearIcon();
  EXPECT_EQ(spec->icon(), VolumeSpecifier::unknownIcon());
  EXPECT_EQ(console.linesContaining("iconForFile: errcode").size(), 2u);
}

}  // namespace
}  // namespace ha::test
