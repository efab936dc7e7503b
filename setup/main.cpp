// vxm-setup: asks the player for the game, installs it and answers the game
// program on standard output with one line (the game folder, or "portable:"
// and the chosen source). Exit status 0 done, 1 closed, 2 usage error.
#include <QApplication>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "setup/setup_window.h"

namespace {

constexpr int AUTO_DELAY_MS = 1500;
constexpr int SHOT_PERIOD_MS = 1000;

// The value of a variable that is set and not empty, else null.
const char* envValue(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : nullptr;
}

// Test and support aids: a path taken as the player's choice, and periodic
// pictures of the window.
void armTimers(setup::SetupWindow* window) {
  if (const char* source = envValue("VXM_SETUP_AUTO")) {
    QString path = QFile::decodeName(source);
    QTimer::singleShot(AUTO_DELAY_MS, window, [window, path] { window->useSource(path); });
  }
  if (const char* prefix = envValue("VXM_SETUP_SHOT")) {
    auto* timer = new QTimer(window);
    QString pattern = QFile::decodeName(prefix) + "-%1.png";
    QObject::connect(timer, &QTimer::timeout, window, [window, pattern, n = 0]() mutable {
      static LogBudget budget(3);
      QString path = pattern.arg(n++);
      if (!window->grab().save(path) && budget.take())
        vxm_log("[SETUP] cannot write %s\n", qPrintable(path));
    });
    timer->start(SHOT_PERIOD_MS);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The command line is checked before Qt starts, so a usage error needs no
  // display.
  const char* target = nullptr;
  bool portable = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--install-to") == 0 && !target) target = i + 1 < argc ? argv[i + 1] : "";
    if (strcmp(argv[i], "--portable") == 0) portable = true;
  }
  if (!target || !*target) {
    fputs("usage: vxm-setup --install-to <dir>\n", stderr);
    return 2;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName("Vexmoor");
  QGuiApplication::setDesktopFileName("vexmoor");

  int status = 1;
  QByteArray answer;
  {
    setup::SetupWindow window(target, portable);
    window.show();
    armTimers(&window);
    app.exec();
    if (window.succeeded()) {
      answer = window.answer();
      status = 0;
    }
  }
  if (status == 0) {
    answer += '\n';
    fwrite(answer.constData(), 1, size_t(answer.size()), stdout);
    fflush(stdout);
  }
  return status;
}
