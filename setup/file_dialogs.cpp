// The two file dialogs and their name-only icons. Qt's own dialog is used
// (not the desktop's) so the icon provider, side bar and size apply.
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSplitter>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QUrl>
#include <algorithm>

#include "setup/setup_window.h"

namespace setup {

namespace {

constexpr int DIALOG_WIDTH = 900;
constexpr int SIDEBAR_WIDTH = 190;
// The closing slash matters: "/mnt/usb" matches, but "/mnt" itself and "/mntdata" do not.
const char* const MOUNT_ROOTS[] = {"/run/media/", "/media/", "/mnt/"};

// Empty when the location is unknown or is not an existing folder. Callers test for that: sidebar
// leaves the entry out and runDialog starts in the home folder.
QString downloadsFolder() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  return !dir.isEmpty() && QFileInfo(dir).isDir() ? dir : QString();
}

bool removableMount(const QStorageInfo& volume) {
  if (!volume.isValid() || !volume.isReady()) return false;
  QString root = volume.rootPath();
  return std::any_of(std::begin(MOUNT_ROOTS), std::end(MOUNT_ROOTS),
                     [&](const char* prefix) { return root.startsWith(prefix); });
}

QList<QUrl> sidebar() {
  QList<QUrl> urls{QUrl::fromLocalFile(QDir::homePath())};
  QString downloads = downloadsFolder();
  if (!downloads.isEmpty()) urls << QUrl::fromLocalFile(downloads);
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes())
    if (removableMount(volume)) urls << QUrl::fromLocalFile(volume.rootPath());
  urls << QUrl::fromLocalFile("/");
  return urls;
}

// The first selected path, or empty when the dialog was dismissed.
QString runDialog(QWidget* parent, const QString& title, bool folders, QFileIconProvider* icons) {
  QString downloads = downloadsFolder();
  QFileDialog dialog(parent, title, downloads.isEmpty() ? QDir::homePath() : downloads);
  // Set ahead of the other properties because it decides which dialog they apply to. The splitter
  // lookup further down also needs Qt's own widgets.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setIconProvider(icons);
  if (folders) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
  } else {
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(
        "Xbox disc images and archives (*.iso *.xiso *.7z *.zip *.xbe);;All files (*)");
  }
  dialog.setSidebarUrls(sidebar());

  QScreen* screen = parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
  QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  // Leaves at least 32 pixels of the screen's width free: 1920 available gives 900, 800 gives 768.
  // The height is capped at 648 - 48 = 600, and a screen with 600 available gives 552.
  int width = avail.width() >= DIALOG_WIDTH + 32 ? DIALOG_WIDTH : avail.width() - 32;
  int height = std::min(avail.height(), 648) - 48;
  dialog.resize(width, height);
  // Resized first, since the file list gets what the side bar leaves: 710 of 900. Without a
  // splitter the default layout stays.
  if (auto* splitter = dialog.findChild<QSplitter*>())
    splitter->setSizes({SIDEBAR_WIDTH, width - SIDEBAR_WIDTH});

  if (dialog.exec() != QDialog::Accepted) return QString();
  QStringList chosen = dialog.selectedFiles();
  return chosen.isEmpty() ? QString() : chosen.first();
}

}  // namespace

QIcon SetupWindow::NameOnlyIcons::icon(const QFileInfo& info) const {
  // Tested before isDir, because a root is a directory too and would otherwise get the folder
  // icon.
  if (info.isRoot()) return icon(Drive);
  return icon(info.isDir() ? Folder : File);
}

QString SetupWindow::NameOnlyIcons::type(const QFileInfo& info) const {
  if (info.isDir()) return "Folder";
  // Only the part after the last dot counts: "game.tar.gz" is shown as "GZ File".
  QString suffix = info.suffix();
  return suffix.isEmpty() ? QString("File") : suffix.toUpper() + " File";
}

void SetupWindow::chooseImage() {
  // A dismissed dialog gives an empty path, which useSource ignores, so the window stays as it
  // was.
  useSource(runDialog(this, "Choose your Vexmoor disc image", false, &icons_));
}

void SetupWindow::chooseFolder() {
  useSource(runDialog(this, "Choose the folder with the game's files (default.xbe)", true, &icons_));
}

}  // namespace setup
