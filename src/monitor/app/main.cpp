// HalvoAgent Monitor: the per-user tray application that shows the agent's state.
//
// The terminating signals are blocked before any thread starts and read from a signalfd
// on Qt's loop, so teardown runs there and never inside a signal handler; after one the
// monitor exits with status 1.
#include <signal.h>
#include <sys/signalfd.h>

#include <QApplication>

#include <string>

#include "base/console_log.h"
#include "platform/command_line.h"
#include "monitor/app/monitor_daemon.h"
#include "pane/qt/qt_options.h"

namespace {
constexpr const char* kUsage =
    "usage: \"HalvoAgent Monitor\" [Qt's options, such as -display DISPLAY or -style STYLE]\n"
    "       \"HalvoAgent Monitor\" --help | --version\n";
}  // namespace

int main(int argc, char** argv) {
  ha::answerHelpOrVersion(argc, argv, "HalvoAgent Monitor", kUsage);
  if (std::string wrong = ha::argumentQtDoesNotTake(argc, argv); !wrong.empty())
    return ha::usageError("HalvoAgent Monitor", kUsage, wrong);
  sigset_t terminating;
  sigemptyset(&terminating);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGTSTP}) sigaddset(&terminating, s);
  pthread_sigmask(SIG_BLOCK, &terminating, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signalFd = signalfd(-1, &terminating, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    ha::logError("HalvoAgent Monitor: no signal descriptor");
    return 1;
  }

  QApplication app(argc, argv);  // takes Qt's own options out of argv
  if (argc > 1) return ha::usageError("HalvoAgent Monitor", kUsage, std::string("unknown argument ") + argv[1]);
  app.setQuitOnLastWindowClosed(false);  // a tray application has no window to close
  ha::MonitorDaemon daemon(signalFd);
  return app.exec();
}
