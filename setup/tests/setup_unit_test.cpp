// The window's parts in-process on Qt's offscreen platform: dialog icons,
// path display, progress values, and drops (accepted only on the choice page).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include <QApplication>
#include <QImage>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QMimeData>
#include <QStackedWidget>
#include <QUrl>

#include "app/install/install.h"
#include "app/install/tests/test_util.h"
#include "setup/progress_gate.h"
#include "setup/setup_window.h"
#include "tests/kit/xiso_writer.h"

// Fontconfig keeps its configuration for the life of the process, as Qt's
// font database asks it to; only our own allocations are checked for leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// The game program's embedded icon (an ICO of six PNGs, 256 pixels last).
extern "C" {
extern const uint8_t vxm_icon_ico[];
extern const uint32_t vxm_icon_ico_size;
}

namespace {

using itest::TempDir;

QApplication* app() {
  static int argc = 1;
  static char name[] = "setup_unit_test";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return instance;
}

// Runs the event loop until `done` or the deadline; false on the deadline.
template <typename F>
bool pump_until(F done, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A dialog listing a named pipe called "disc.iso" must not open it to pick an
// icon or a type: that would hang the dialog.
TEST(NameOnlyIcons, JudgesByNameWithoutOpening) {
  app();
  TempDir tmp;
  itest::make_dirs(tmp / "folder.iso");
  itest::write_file(tmp / "README", "x");
  itest::write_file(tmp / "Game.7z", "x");
  ASSERT_EQ(mkfifo((tmp / "disc.iso").c_str(), 0644), 0);
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"folder.iso", "Folder"}, {"README", "File"}, {"Game.7z", "7Z File"}, {"disc.iso", "ISO File"}};
  setup::SetupWindow::NameOnlyIcons icons;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFileInfo info(QString::fromStdString(tmp / c.name));
    EXPECT_EQ(icons.type(info).toStdString(), c.type);
    EXPECT_FALSE(icons.icon(info).isNull());
  }
  EXPECT_FALSE(icons.icon(QFileInfo("/")).isNull());
}

// A path that merely begins with the home folder's name must not become "~".
TEST(DisplayPath, ShortensOnlyInsideHome) {
  QString home = QDir::homePath();
  struct Case {
    QString path, shown;
  } cases[] = {
      {home + "/games/x", "~/games/x"},
      {home, home},
      {home + "2/x", home + "2/x"},
      {"/opt/game", "/opt/game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    EXPECT_EQ(setup::displayPath(c.path), c.shown);
  }
}

// Progress must be posted once per change, stay busy while unpacking, and
// not overflow on multi-gigabyte counts.
TEST(ProgressGate, PostsEachChangeOnce) {
  struct Step {
    uint64_t done, total;
    bool posted;
    int32_t value;
  } steps[] = {
      {0, 0, true, setup::ProgressGate::UNPACKING},
      {0, 0, false, 0},
      {0, 1000, true, 0},
      {1, 1000000, false, 0},
      {500, 1000, true, 500},
      {999, 1000, true, 999},
      {1000, 1000, true, 1000},
      {1ull << 62, 1ull << 63, true, 500},
      {~0ull, ~0ull, true, 1000},
  };
  setup::ProgressGate gate;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.done << "/" << s.total);
    int32_t value = -99;
    EXPECT_EQ(gate.take(s.done, s.total, &value), s.posted);
    if (s.posted) {
      EXPECT_EQ(value, s.value);
    }
  }
}

QDragEnterEvent drag_of(const QMimeData* data) {
  return QDragEnterEvent(QPoint(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
}

// Drops start an install from the choice page only; once it runs, a second
// drop is refused, and closing the window cancels the install cleanly.
TEST(SetupWindowDrop, AcceptedOnlyOnChoicePage) {
  app();
  TempDir tmp;
  itest::make_dirs(tmp / "src");
  itest::write_file(tmp / "src/readme.txt", "x");
  std::string iso = tmp / "disc.iso", err;
  ASSERT_TRUE(testkit::xiso_write(tmp / "src", iso, 0, nullptr, &err)) << err;
  std::string arc = tmp / "disc.7z", out;
  ASSERT_EQ(itest::run({"7z", "a", "-bd", arc, iso}, &out), 0) << out;
  // An unpacker that never finishes keeps the install on the progress page.
  itest::make_dirs(tmp / "bin");
  itest::write_file(tmp / "bin/bsdtar", "#!/bin/sh\nexec sleep 120\n", 0755);
  itest::EnvGuard path("PATH", (tmp / "bin:" + std::string(getenv("PATH"))).c_str());
  std::string dest = tmp / "dest";

  setup::SetupWindow window(QByteArray::fromStdString(dest), false);
  window.show();
  auto* pages = window.findChild<QStackedWidget*>();
  ASSERT_NE(pages, nullptr);

  QMimeData text;
  text.setText("not a file");
  QDragEnterEvent no_urls = drag_of(&text);
  QApplication::sendEvent(&window, &no_urls);
  EXPECT_FALSE(no_urls.isAccepted());

  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(QString::fromStdString(arc))});
  QDragEnterEvent enter = drag_of(&files);
  QApplication::sendEvent(&window, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &drop);
  EXPECT_EQ(pages->currentIndex(), 1);

  QDragEnterEvent again = drag_of(&files);
  again.accept();
  QApplication::sendEvent(&window, &again);
  EXPECT_FALSE(again.isAccepted());

  ASSERT_TRUE(pump_until([&] { return itest::exists(dest + ".partial.unpack"); }));
  EXPECT_FALSE(window.close());  // refused while the worker runs
  ASSERT_TRUE(pump_until([&] { return !window.isVisible(); }));
  EXPECT_FALSE(window.succeeded());
  EXPECT_STREQ(vxm_install_error(), "Cancelled.");
  EXPECT_FALSE(itest::exists(dest));
  EXPECT_FALSE(itest::exists(dest + ".partial"));
  EXPECT_FALSE(itest::exists(dest + ".partial.unpack"));
}

// Guards against vxm-setup showing other artwork than the application's icon.
TEST(SetupIcon, IsTheGamesIcon) {
  app();
  uint32_t size = 0, offset = 0;
  const uint8_t* last = vxm_icon_ico + 6 + 16 * 5;
  memcpy(&size, last + 8, 4);
  memcpy(&offset, last + 12, 4);
  ASSERT_LE(uint64_t{offset} + size, vxm_icon_ico_size);
  QImage game = QImage::fromData(vxm_icon_ico + offset, int(size), "PNG").convertToFormat(QImage::Format_ARGB32);
  QImage setup = QImage(":/vxm.png").convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(game.width(), 256);
  ASSERT_EQ(setup.size(), game.size());
  EXPECT_TRUE(setup == game);
}

}  // namespace
