// The install itself: the worker thread around the install module, its
// progress and the outcome, and the portable-mode choice in front of it.
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QThread>

#include "app/install/install.h"
#include "setup/setup_window.h"

namespace setup {

namespace {
constexpr size_t RESULT_CAP = 4096;
// Positions in pages_, so they must follow the order in which its pages are added.
constexpr int PAGE_CHOICE = 0, PAGE_PROGRESS = 1;
constexpr int PER_MILLE = 1000;
}  // namespace

void SetupWindow::useSource(const QString& path) {
  // A non-null thread_ means an install is running, and a second choice is then dropped.
  if (thread_ || path.isEmpty()) return;
  QByteArray source = QFile::encodeName(path);
  // When portable mode can be enabled, the window closes as a success with nothing installed. When
  // it cannot, the player is warned and the normal install goes ahead with the same source.
  if (portable_ && portable_->isChecked()) {
    if (vxm_portable_enable()) {
      portableSource_ = source;
      success_ = true;
      close();
      return;
    }
    QMessageBox::warning(this, "Vexmoor",
                         "Portable mode needs a folder the program can write to. The game is "
                         "installed in your profile instead.");
  }
  install(source);
}

void SetupWindow::install(const QByteArray& source) {
  pages_->setCurrentIndex(PAGE_PROGRESS);
  status_->setText("Reading " + QFileInfo(QFile::decodeName(source)).fileName() + "...");
  // An empty range makes Qt show a busy bar until a total is known.
  bar_->setRange(0, 0);
  cancel_->setEnabled(true);
  cancel_->setFocus();
  // Both are cleared before the worker starts. A value left from an earlier attempt could hold
  // back the first progress post, and an old cancel request would make onProgress cancel the new
  // install.
  gate_.reset();
  cancelRequested_.store(false);

  QByteArray target = target_;
  // The worker holds its own copies of both paths; source refers to a local of useSource, which is
  // gone once that returns.
  thread_ = QThread::create([this, source, target] {
    vxm_install_set_progress(&SetupWindow::onProgress, this);
    char out[RESULT_CAP] = {};
    int result = vxm_install(source.constData(), target.constData(), out, sizeof out);
    QString error = QString::fromLocal8Bit(vxm_install_error());
    vxm_install_set_progress(nullptr, nullptr);
    QByteArray path(out);
    // Queued so that finish runs on the window's thread, where widgets and thread_ may be touched.
    QMetaObject::invokeMethod(
        this, [this, result, error, path] { finish(result, error, path); }, Qt::QueuedConnection);
  });
  thread_->start(QThread::InheritPriority);
}

// Install thread.
void SetupWindow::onProgress(uint64_t done, uint64_t total, void* ctx) {
  auto* self = static_cast<SetupWindow*>(ctx);
  // The module clears its cancel flag when the install begins; a cancel
  // pressed in that moment would otherwise be lost.
  if (self->cancelRequested_.load()) vxm_install_cancel();
  int32_t value;
  if (!self->gate_.take(done, total, &value)) return;
  QMetaObject::invokeMethod(
      self, [self, value, done] { self->showProgress(value, done); }, Qt::QueuedConnection);
}

void SetupWindow::showProgress(int32_t value, uint64_t done) {
  // Progress already on its way must not replace "Cancelling...".
  if (!thread_ || cancelRequested_.load()) return;
  if (value == ProgressGate::UNPACKING) {
    status_->setText("Unpacking the archive (this needs some free space for a while)...");
    bar_->setRange(0, 0);
    return;
  }
  status_->setText(QString("Installing the game... %1 MB").arg(done / 1048576));
  bar_->setRange(0, PER_MILLE);
  bar_->setValue(value);
  // The bar moves in tenths of a percent but the label shows whole ones: 437 reads as "43%".
  bar_->setFormat(QString("%1%").arg(value / 10));
}

void SetupWindow::cancelInstall() {
  cancel_->setEnabled(false);
  status_->setText("Cancelling...");
  // The flag stays set until the next install, so onProgress repeats the cancel at each progress
  // call.
  cancelRequested_.store(true);
  vxm_install_cancel();
}

void SetupWindow::finish(int result, const QString& error, const QByteArray& path) {
  // Posting finish is the worker's last step, so this wait is short. It cannot be left out:
  // destroying a QThread that is still running aborts the program.
  thread_->wait();
  delete thread_;
  thread_ = nullptr;
  if (result == 0) {
    result_ = path;
    success_ = true;
    close();
    return;
  }
  // With closing_ set, a failed or cancelled install ends in closing the window, without a message
  // or a return to the choice page.
  if (closing_) {
    close();
    return;
  }
  pages_->setCurrentIndex(PAGE_CHOICE);
  imageButton_->setFocus();
  // Matches the install module's exact text, so a cancel by the player brings up no warning.
  if (error != "Cancelled.")
    QMessageBox::warning(this, "Vexmoor", "The game could not be installed.\n\n" + error);
}

}  // namespace setup
