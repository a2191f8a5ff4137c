#pragma once
// The update interface's windows: the update panel with its release notes, the download
// progress panel, the password panel and the panel shown while the installer is copied.
// Plain widgets; VLNVersionCheckerUIDelegate fills and presents them.
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>

namespace ha {

// Release notes as fetched text only: no scripts (a text browser runs none), no links
// followed, and no resource loaded from anywhere, remote or local.
class NotesBrowser : public QTextBrowser {
 public:
  NotesBrowser();
  QVariant loadResource(int type, const QUrl& name) override;
};

class UpdatePanel : public QDialog {
 public:
  UpdatePanel();
  // The notes area gets exactly this size, and the panel never gets smaller than it is then.
  void setNotesSize(int width, int height);

  QLabel icon, headline, tagline, runningVersion;
  NotesBrowser notes;
  QPushButton ignore, later, download;
};

class DownloadPanel : public QDialog {
 public:
  DownloadPanel();
  QLabel label, byteCount;
  QProgressBar bar;
  QPushButton cancel;
};

class PasswordPanel : public QDialog {
 public:
  PasswordPanel();
  QLabel label;
  QLineEdit entry;
  QPushButton cancel, ok;
};

class PreparingPanel : public QDialog {
 public:
  PreparingPanel();
  QLabel label;
};

}  // namespace ha
