// labels: unit
// The full-disk-access assistant's window laid out offscreen, walked step by step: each
// step's picture shows that step's commands, naming the agent's service as it is installed,
// in lines the picture holds whole at the window's type size.
#include "monitor/app/full_disk_access_assistant.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <string>
#include <vector>

#include "../pane/offscreen_application.h"
#include "monitor/app/assistant_step_picture.h"
#include "platform/bundle.h"
#include "support/test_paths.h"

namespace ha {
namespace {

TEST(FullDiskAccessAssistantTest, EachStepsPictureShowsItsCommandsWithTheInstalledServiceName) {
  test::ensureOffscreenApplication();
  Bundle resources(std::string(HA_SOURCE_DIR) + "/resources");
  FullDiskAccessAssistant::Hooks hooks;
  hooks.text = [&](const std::string& key) { return resources.localizedString(key, "Monitor"); };
  hooks.resource = [](const std::string&) { return std::nullopt; };
  hooks.confirmFullDiskAccess = [](std::function<void(bool)> granted) { granted(true); };
  FullDiskAccessAssistant assistant(hooks, "HalvoAgentRemote", "/usr/lib/halvoagent/HalvoAgentRemote", "EN");
  assistant.show();
  auto* next = assistant.findChild<QPushButton*>("nextButton");
  ASSERT_NE(next, nullptr);

  struct Step {
    int step;
    std::vector<std::string> shown;  // lines the picture must hold, whole
  };
  const Step steps[] = {
      {1, {"  3  an AppArmor profile"}},
      {2, {"$ sudo systemctl edit com.velltechnologies.halvoagent.service"}},
      {3, {"$ sudo aa-status | grep HalvoAgentRemote", "$ sudo systemctl restart com.velltechnologies.halvoagent.service"}},
      {4, {"✓ HalvoAgent reads every file again."}},
  };
  const QFontMetrics pictureFont(assistantPictureFont(assistant.font()));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.step);
    ASSERT_EQ(assistant.step(), s.step);
    auto* picture = assistant.findChild<QLabel*>("stepPicture");
    ASSERT_NE(picture, nullptr);
    const QStringList described = picture->accessibleDescription().split('\n');
    const QPixmap pixmap = picture->pixmap();
    ASSERT_FALSE(pixmap.isNull());
    for (const std::string& line : s.shown) {
      EXPECT_TRUE(described.contains(QString::fromStdString(line))) << picture->accessibleDescription().toStdString();
      EXPECT_GE(pixmap.deviceIndependentSize().width(), pictureFont.horizontalAdvance(QString::fromStdString(line)))
          << line << " is cut";
    }
    EXPECT_GE(pictureFont.height(), QFontMetrics(assistant.font()).height() - 2) << "as large as the window's text";
    if (s.step < 4) next->click();
  }
  EXPECT_FALSE(assistant.findChild<QLabel*>("stepPicture")->accessibleDescription().contains("systemctl edit halvoagent"));
}

// A dark window gets the dark picture: its background is dark where the light one is light.
TEST(FullDiskAccessAssistantTest, TheDarkPictureIsDarkAndTheLightOneLight) {
  test::ensureOffscreenApplication();
  const std::vector<std::string> lines = {"$ sudo systemctl edit com.velltechnologies.halvoagent.service"};
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const QImage image = drawAssistantStepPicture(lines, QFont(), dark).toImage();
    const QColor inside = image.pixelColor(image.width() / 2, image.height() - 8);
    EXPECT_EQ(inside.lightness() < 128, dark);
  }
}

}  // namespace
}  // namespace ha
