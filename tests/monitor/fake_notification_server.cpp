// A desktop notification server for the monitor's tests: owns org.freedesktop.Notifications
// on the session bus of DBUS_SESSION_BUS_ADDRESS and appends each Notify call to the file
// given as its argument, one JSON object a line ({"app", "summary", "body", "actions"}).
// It prints "ready" once the name is its own. With "--choose-actions", half a second after
// a notification with actions it says the user chose the first one (ActionInvoked). A line
// "ID KEY" written to the file <record>.invoke says so for any notification, at once (the
// file is then removed).
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>
#include <cstdio>

namespace {

class Recorder : public QDBusVirtualObject {
 public:
  Recorder(QString path, bool chooseActions) : path_(std::move(path)), chooseActions_(chooseActions) {}

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != "org.freedesktop.Notifications") return false;
    if (message.member() == "GetCapabilities") {
      connection.send(message.createReply(QVariant(QStringList{"body", "body-markup"})));
      return true;
    }
    if (message.member() != "Notify" || message.arguments().size() < 8) return false;
    const QList<QVariant> a = message.arguments();
    QJsonObject line{{"app", a[0].toString()},
                     {"summary", a[3].toString()},
                     {"body", a[4].toString()},
                     {"actions", QJsonArray::fromStringList(a[5].toStringList())}};
    QFile out(path_);
    if (out.open(QIODevice::Append)) out.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
    const uint id = ++next_;
    connection.send(message.createReply(QVariant(id)));
    const QStringList actions = a[5].toStringList();
    if (chooseActions_ && !actions.isEmpty())
      QTimer::singleShot(500, [connection, id, key = actions.first()] {
        QDBusMessage chosen = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", "ActionInvoked");
        chosen << id << key;
        QDBusConnection(connection).send(chosen);
      });
    return true;
  }

 private:
  QString path_;
  bool chooseActions_;
  uint next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  QDBusConnection bus = QDBusConnection::sessionBus();
  Recorder recorder(QString::fromLocal8Bit(argv[1]), argc > 2 && QString(argv[2]) == "--choose-actions");
  if (!bus.registerVirtualObject("/org/freedesktop/Notifications", &recorder) ||
      !bus.registerService("org.freedesktop.Notifications")) {
    std::fprintf(stderr, "cannot own org.freedesktop.Notifications\n");
    return 1;
  }
  const QString invoke = QString::fromLocal8Bit(argv[1]) + ".invoke";
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    QFile request(invoke);
    if (!QFileInfo::exists(invoke) || !request.open(QIODevice::ReadOnly)) return;
    const QStringList words = QString::fromUtf8(request.readAll()).trimmed().split(' ');
    request.remove();
    if (words.size() != 2) return;
    QDBusMessage chosen = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                     "ActionInvoked");
    chosen << words[0].toUInt() << words[1];
    bus.send(chosen);
    std::printf("invoked %s\n", qPrintable(words.join(' ')));
    std::fflush(stdout);
  });
  watch.start(100);
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
