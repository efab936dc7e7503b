// The setup program's window: a choice page (disc image, archive or folder,
// by dialog, drop or VXM_SETUP_AUTO) and a progress page while the install
// module works on a worker thread. Only the window's thread touches widgets;
// the worker reaches it through queued calls.
#pragma once

#include <QByteArray>
#include <QFileIconProvider>
#include <QString>
#include <QWidget>

#include "setup/progress_gate.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QThread;

namespace setup {

class SetupWindow : public QWidget {
 public:
  // Judges entries by name and file type only: a dialog never opens a file
  // (a disc image on a slow mount, a named pipe) to pick an icon.
  class NameOnlyIcons : public QFileIconProvider {
   public:
    QIcon icon(const QFileInfo& info) const override;
    QString type(const QFileInfo& info) const override;
    using QFileIconProvider::icon;
  };

  // `target` is the install folder as given on the command line; `portable`
  // offers portable mode (shown only when the program folder is known).
  SetupWindow(const QByteArray& target, bool portable);
  ~SetupWindow() override;

  bool succeeded() const { return success_; }
  // The answer line without its line feed: "portable:<source>" or the game folder.
  QByteArray answer() const;

  // The player's choice, from a dialog, a drop or VXM_SETUP_AUTO. Ignored
  // while an install runs.
  void useSource(const QString& path);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QWidget* buildHeader();
  QWidget* buildChoicePage(bool portable);
  QWidget* buildProgressPage();
  void fitSize();

  void chooseImage();
  void chooseFolder();
  void install(const QByteArray& source);
  void cancelInstall();
  void showProgress(int32_t value, uint64_t done);
  void finish(int result, const QString& error, const QByteArray& path);
  static void onProgress(uint64_t done, uint64_t total, void* ctx);

  QByteArray target_;
  QByteArray result_;          // the installed game folder
  QByteArray portableSource_;  // the chosen source when portable mode was taken
  QStackedWidget* pages_ = nullptr;
  QWidget* choicePage_ = nullptr;
  QLabel* status_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* imageButton_ = nullptr;
  QCheckBox* portable_ = nullptr;
  QThread* thread_ = nullptr;
  ProgressGate gate_;
  // Set on the window's thread, read by the worker: a cancel that came before
  // the install module cleared its flag is sent again.
  std::atomic<bool> cancelRequested_{false};
  NameOnlyIcons icons_;
  bool success_ = false;
  bool closing_ = false;
};

// "~/..." for a path inside the home folder, else the path unchanged.
QString displayPath(const QString& path);

}  // namespace setup
