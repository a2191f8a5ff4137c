#pragma once
// The full-disk-access assistant's window: four steps that say what keeps the agent from
// reading every file and how to lift it, the agent's program as an icon to drag, and a last
// step that asks the agent itself whether it reads everything now.
#include <QDialog>
#include <QLabel>
#include <functional>
#include <optional>
#include <string>

#include "monitor/full_disk_access_assistant_model.h"

class QCheckBox;
class QPushButton;

namespace ha {

// An icon that drags a file (and, with a profile name, a connection profile).
class DraggablePathIcon : public QLabel {
 public:
  std::string pathName;
  std::optional<std::string> profileName;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

class FullDiskAccessAssistant : public QDialog {
 public:
  struct Hooks {
    std::function<std::string(const std::string&)> text;
    std::function<std::optional<std::string>(const std::string&)> resource;  // a file by name
    // A fresh answer of the agent, told later on Qt's thread.
    std::function<void(std::function<void(bool granted)>)> confirmFullDiskAccess;
    std::function<void()> becameActive;           // asks the agent for a fresh status
    std::function<void(bool dontShowAgain)> closed;
  };

  FullDiskAccessAssistant(Hooks hooks, std::string applicationName, std::string applicationPath,
                          std::string languageSuffix);
  bool assistantActive() const { return active_; }
  int step() const { return steps_.step(); }

 protected:
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void nextStep();
  void afterNextStep(bool granted);
  void doClose();
  void refresh();
  void showStepImage();
  QLabel* paragraph(const std::string& text);

  Hooks hooks_;
  std::string applicationName_, applicationPath_, suffix_;
  FullDiskAccessSteps steps_;
  bool active_ = true;
  bool confirming_ = false;  // the agent's fresh answer is awaited
  std::string currentImageName_;
  QLabel *stepImage_, *statusImage_, *step2_, *step3Title_, *step3Info_, *notGranted_, *step4_;
  DraggablePathIcon* icon_;
  QCheckBox* dontShowAgain_;
  QPushButton *cancel_, *next_, *help_;
};

}  // namespace ha
