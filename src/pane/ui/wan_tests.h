#pragma once
// The WAN group's two tests, each a class over the widgets it drives: the router test (a
// temporary mapping of the agent's port through the port-mapper facade, driven by its
// notifications) and the dynamic-DNS test (one forced update with the stored account, on a
// worker thread). Each shows a progress indicator, then a status line and an icon whose
// click (the window's) opens the detailed message.
//
// Qt's thread only. The facade's observers and the worker post their results to Qt's
// thread, where they find the test gone, if it is, through a shared flag.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class VLNPortMapper;

namespace ha {

class ClickableIconImageView;
class PortMapping;
class RunLoop;
class SettingsIO;
class VLDDNSUpdater;

// The status line, icon and progress indicator of one test.
struct TestResultRow {
  QLabel* status = nullptr;
  ClickableIconImageView* icon = nullptr;
  QProgressBar* progress = nullptr;

  void showProgress();
  // The icon is the check mark or the warning sign of `resourcesFolder`.
  void showResult(bool succeeded, const std::string& statusText, const std::string& resourcesFolder);
};

// The updater of a dynamic-DNS service tag (0 DynDNS, 1 FreeDNS, 4 No-IP) on `loop`, with
// the resources' provider table; nothing for other tags.
std::unique_ptr<VLDDNSUpdater> makeServiceUpdater(uint16_t tag, RunLoop& loop);

// What both tests need of their window.
struct WanTestHooks {
  SettingsIO* io = nullptr;  // the stored settings a test reads, the WAN port it stores
  std::string resourcesFolder;
  std::function<std::string(const char* key)> text;
  // The result's title and message (string-table keys), for the icon's click.
  std::function<void(const char* titleKey, const char* messageKey)> result;
  std::function<void()> refreshControlStates;
};

class RouterTest {
 public:
  // Without a facade or its loop the button does nothing.
  RouterTest(WanTestHooks hooks, VLNPortMapper* mapper, RunLoop* mapperLoop, QPushButton* button,
             QLineEdit* wanPortField, TestResultRow row);
  // Ends the observation and waits for the facade's loop to have dropped it.
  ~RouterTest();
  RouterTest(const RouterTest&) = delete;
  RouterTest& operator=(const RouterTest&) = delete;

  void start();
  // One of the facade's notifications, on Qt's thread.
  void portMapperNotification(const std::string& name);
  // 1 idle, 2 search, 6 the stored ports being read, 3 adding, 4 removing, 5 result known.
  int stage() const { return stage_; }
  bool running() const { return stage_ != 1; }

 private:
  void workFinished();
  void finish(bool succeeded, const char* statusKey);
  void endObservation();

  WanTestHooks hooks_;
  VLNPortMapper* mapper_;
  RunLoop* mapperLoop_;
  QPushButton* button_;
  QLineEdit* wanPortField_;
  TestResultRow row_;
  int stage_ = 1;
  std::shared_ptr<PortMapping> mapping_;
  std::shared_ptr<std::atomic<uint64_t>> observer_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class DynamicDNSTest {
 public:
  // The updater of a service tag on the given loop (a worker's); nothing for a tag without one.
  using UpdaterFactory = std::function<std::unique_ptr<VLDDNSUpdater>(uint16_t tag, RunLoop& loop)>;

  DynamicDNSTest(WanTestHooks hooks, UpdaterFactory makeUpdater, QPushButton* button, TestResultRow row);
  ~DynamicDNSTest();
  DynamicDNSTest(const DynamicDNSTest&) = delete;
  DynamicDNSTest& operator=(const DynamicDNSTest&) = delete;

  // Tests the stored account (not the fields) when dynamic DNS is on.
  void start();
  bool running() const { return running_; }
  static std::optional<std::string> classNameFromServiceTag(uint16_t tag);

 private:
  void update(uint16_t tag, const std::string& user, const std::string& password, const std::string& host);
  void didEnd(int result);

  WanTestHooks hooks_;
  UpdaterFactory makeUpdater_;
  QPushButton* button_;
  TestResultRow row_;
  bool running_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ha
