#pragma once
// The settings window's layout: three tabs (Settings, Advanced with its five groups, and
// the About tab the caller makes), the lock button below them. Every control is named by
// its outlet name (settings_widgets.h finds them); the parts that objects of the window
// drive beyond those are handed back. Nothing is connected here.
#include <functional>
#include <string>
#include <vector>

#include "pane/ui/wan_tests.h"

class QDoubleSpinBox;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QWidget;

namespace ha {

class ClickableIconImageView;
class DropTargetTable;
class KXSliderControl;

inline constexpr const char* kTabSettings = "Settings";
inline constexpr const char* kTabAdvanced = "Advanced";
inline constexpr const char* kTabAbout = "About";

using SettingsWindowText = std::function<std::string(const char* key)>;

struct SettingsWindowParts {
  QTabWidget* tabs = nullptr;
  QStackedWidget* groups = nullptr;  // the Advanced tab's groups, by the group pop-up's tag
  KXSliderControl* slider = nullptr;
  QPushButton* lockButton = nullptr;
  QDoubleSpinBox* timeoutField = nullptr;
  DropTargetTable* whitelist = nullptr;
  // The router and dynamic-DNS tests' buttons and result rows.
  QPushButton* testRouter = nullptr;
  QLineEdit* wanPort = nullptr;
  TestResultRow routerRow;
  QPushButton* testDDNS = nullptr;
  TestResultRow ddnsRow;
  std::vector<ClickableIconImageView*> warnIcons;
  std::vector<QPushButton*> helpButtons;  // named "helpButton<tag>"
};

// A help button of `tag` (doHelp's); the About tab takes one too.
QPushButton* makeHelpButton(int tag);
// Lays out `window`: `resourcesFolder` holds the slider's images; `aboutTab` is the third tab.
SettingsWindowParts buildSettingsWindow(QWidget& window, SettingsWindowText text, const std::string& resourcesFolder,
                                        QWidget* aboutTab);

}  // namespace ha
