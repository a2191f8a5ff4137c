#pragma once
// The settings window's controls filled with the settings: unlocked (or where this user
// may read the settings' file) from the store, answered from one snapshot; locked where
// only root reads them, with what is known without them (the agent's name and port while
// it runs, from its status file; the monitor's switches and login item) and the other
// controls shown as unknown.
//
// Qt's thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QDoubleSpinBox;
class QWidget;

namespace ha {

class PaneSettingsStore;
class TypedFields;
struct SettingsWidgets;

struct SettingsValuesHooks {
  PaneSettingsStore* store = nullptr;
  TypedFields* fields = nullptr;
  QWidget* window = nullptr;
  QDoubleSpinBox* timeoutField = nullptr;
  std::function<std::string(const char* key)> text;
  std::string statusFilePath;
  std::function<bool()> monitorListed;  // the monitor's login item exists
  std::function<void()> showStoredLists;
  std::function<void(std::optional<double> secondsSince2001)> showLastChecked;
};

class SettingsValues {
 public:
  SettingsValues(SettingsValuesHooks hooks, const SettingsWidgets& widgets);

  // The controls' values from the store (answering from a snapshot the caller holds).
  void fillFromStore();
  void showWhatIsKnownWhileLocked();
  // The time-out shows a value just read: its change is not the user's.
  bool showing() const { return showing_; }

 private:
  // The check boxes of the agent's settings (not the monitor's own).
  std::vector<QCheckBox*> settingsCheckBoxes() const;
  void showTimeout(double seconds, const std::string& unknownText);

  SettingsValuesHooks hooks_;
  const SettingsWidgets& w_;
  bool showing_ = false;
};

}  // namespace ha
