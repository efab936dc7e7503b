// The window's pages, layout, size and window events.
#include "setup/setup_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "app/install/install.h"

namespace setup {

namespace {

constexpr int HEADER_ICON = 72;
constexpr int MIN_WIDTH = 560, MIN_HEIGHT = 300;
constexpr int EXTRA_HEIGHT = 52;

// The text is rich text and %1 takes the install folder, so whatever fills it must be HTML-escaped
// first.
const char INTRO_TEXT[] =
    "The game itself is not included. To play, choose your own copy of the Xbox game (the "
    "retail USA release):<ul style='margin-left:-20px'><li>a disc image: <i>.iso</i>, including "
    "a full Redump dump, or the <i>.7z</i> / <i>.zip</i> it came in</li><li>or a folder of "
    "extracted files, with <i>default.xbe</i></li></ul>A disc image is installed once (about 6 "
    "GB) into<br><tt>%1</tt><br>and the game starts from there from then on. You can also drop "
    "the file on this window.";

// Empty when the install module reports no base folder; buildChoicePage() then leaves the portable
// box out.
QString programFolder() {
  char buf[4096];
  return vxm_portable_base(buf, sizeof buf) ? QFile::decodeName(buf) : QString();
}

QRect availableArea(const QWidget* w) {
  QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
}

}  // namespace

QString displayPath(const QString& path) {
  QString home = QDir::homePath();
  // The slash in the comparison keeps siblings out: with home "/home/ann", "/home/ann/games"
  // becomes "~/games" but "/home/ann2/x" stays whole. The home folder itself also stays unchanged,
  // and the size test rules out a home of "/".
  if (home.size() > 1 && path.startsWith(home + "/")) return "~" + path.mid(home.size());
  return path;
}

SetupWindow::SetupWindow(const QByteArray& target, bool portable) : target_(target) {
  setWindowTitle("Vexmoor - Setup");
  setWindowIcon(QIcon(":/vxm.png"));
  setAcceptDrops(true);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 18, 20, 16);
  outer->addWidget(buildHeader());
  outer->addSpacing(10);
  pages_ = new QStackedWidget(this);
  choicePage_ = buildChoicePage(portable);
  // The order of the two pages matters: dragEnterEvent() takes index 0 for the choice page, and
  // the progress page is index 1.
  pages_->addWidget(choicePage_);
  pages_->addWidget(buildProgressPage());
  outer->addWidget(pages_, 1);
  // The default button starts with the keyboard focus, so Space picks it.
  imageButton_->setFocus();
  // Comes last because it measures the finished layout: the header as item 0 of the outer layout,
  // and every row of choicePage_.
  fitSize();
}

SetupWindow::~SetupWindow() {
  // The window outlives its event loop only when the process ends; a worker
  // still running then must not post into a deleted window.
  if (thread_) {
    // Cancelling first keeps the wait short; wait() has no deadline, and a QThread must not be
    // deleted while it runs.
    vxm_install_cancel();
    thread_->wait();
    delete thread_;
  }
}

QWidget* SetupWindow::buildHeader() {
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel(header);
  icon->setPixmap(QPixmap(":/vxm.png").scaled(HEADER_ICON, HEADER_ICON, Qt::KeepAspectRatio,
                                              Qt::SmoothTransformation));
  row->addWidget(icon);
  row->addSpacing(8);
  auto* title = new QLabel("<b style='font-size:15pt'>Vexmoor</b><br>Static recompilation", header);
  title->setTextFormat(Qt::RichText);
  row->addWidget(title, 1);
  return header;
}

QWidget* SetupWindow::buildChoicePage(bool portable) {
  auto* page = new QWidget(this);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 0);

  // Escaping keeps a folder named "a<b" from being read as markup. target_ itself stays in bytes
  // and is decoded for display only.
  auto* intro = new QLabel(QString(INTRO_TEXT).arg(
      displayPath(QFile::decodeName(target_)).toHtmlEscaped()));
  intro->setObjectName("intro");
  intro->setTextFormat(Qt::RichText);
  intro->setWordWrap(true);
  intro->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  auto* scroll = new QScrollArea(page);
  scroll->setFrameShape(QFrame::NoFrame);
  // The label follows the width of the scroll area, so its text wraps and can only overflow
  // downwards; with no horizontal bar, wider text would be out of reach.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(intro);
  col->addWidget(scroll, 1);

  // portable_ stays null when portable mode is not offered or the program folder is unknown, so
  // its users must test it first.
  QString base = portable ? programFolder() : QString();
  if (!base.isEmpty()) {
    portable_ = new QCheckBox("Keep the game, saves and settings next to the program (portable)",
                              page);
    portable_->setToolTip("In " + displayPath(base) + "/userdata");
    col->addWidget(portable_);
  }

  auto* row = new QHBoxLayout;
  // Widgets take the Tab key in the order they are created: box, Quit, folder, image. The portable
  // tests count on this, reaching the box with three Shift+Tab from the image button.
  auto* quit = new QPushButton("Quit", page);
  auto* folder = new QPushButton("Choose folder...", page);
  auto* image = imageButton_ = new QPushButton("Choose disc image...", page);
  image->setDefault(true);
  row->addWidget(quit);
  row->addStretch(1);
  row->addWidget(folder);
  row->addWidget(image);
  col->addLayout(row);
  connect(quit, &QPushButton::clicked, this, [this] { close(); });
  connect(folder, &QPushButton::clicked, this, [this] { chooseFolder(); });
  connect(image, &QPushButton::clicked, this, [this] { chooseImage(); });
  return page;
}

QWidget* SetupWindow::buildProgressPage() {
  auto* page = new QWidget(this);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 0);
  // This stretch and the one below the bar share the free height, which centres the status and the
  // bar and leaves Cancel at the bottom.
  col->addStretch(1);
  status_ = new QLabel(page);
  status_->setWordWrap(true);
  col->addWidget(status_);
  bar_ = new QProgressBar(page);
  bar_->setTextVisible(true);
  col->addWidget(bar_);
  col->addStretch(1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  cancel_ = new QPushButton("Cancel", page);
  row->addWidget(cancel_);
  col->addLayout(row);
  connect(cancel_, &QPushButton::clicked, this, [this] { cancelInstall(); });
  return page;
}

// The choice page shown whole at 80 average characters wide: the text sits in
// a scroll area only for screens too small for it.
void SetupWindow::fitSize() {
  QRect avail = availableArea(this);
  int width = 80 * fontMetrics().averageCharWidth();
  // The screen limit is applied last and wins over the minimum: 6-pixel characters give 480,
  // raised to 560, but a screen 540 wide brings that down to 508.
  width = std::min(std::max(width, MIN_WIDTH), avail.width() - 32);

  QMargins m = layout()->contentsMargins();
  int inner = width - m.left() - m.right();
  auto* col = static_cast<QVBoxLayout*>(choicePage_->layout());
  // A layout may report -1 when its style has no uniform spacing; that must not shrink the sum.
  int spacing = std::max(col->spacing(), 0);
  int need = 0;
  for (int i = 0; i < col->count(); ++i) {
    QLayoutItem* item = col->itemAt(i);
    // A scroll area's own size hint does not tell the height of the whole text, so the wrapped
    // label is asked for its height at the inner width. The button row is a layout without a
    // widget, so the cast gives null and its size hint is used.
    if (auto* scroll = qobject_cast<QScrollArea*>(item->widget()))
      need += scroll->widget()->heightForWidth(inner);
    else
      need += item->sizeHint().height();
    if (i > 0) need += spacing;
  }
  int header = layout()->itemAt(0)->sizeHint().height();
  // The 10 repeats the spacing the constructor puts under the header; change both together.
  int page0 = m.top() + header + 10 + need + m.bottom();

  // A page of 200 becomes 252 and is raised to 300; on a screen 768 high the result is at most
  // 720.
  int height = std::min(std::max(page0 + EXTRA_HEIGHT, MIN_HEIGHT), avail.height() - 48);
  resize(width, height);
}

// The portable source goes before the installed folder. The answer is empty as long as neither is
// set.
QByteArray SetupWindow::answer() const {
  if (!portableSource_.isEmpty()) return "portable:" + portableSource_;
  return result_;
}

void SetupWindow::closeEvent(QCloseEvent* event) {
  if (thread_) {
    // The worker must stop before the process may end: cancel and close once
    // it has finished.
    closing_ = true;
    // A disabled Cancel button keeps repeated closes from calling cancelInstall() again. Ignoring
    // the event keeps the window open, so close() returns false meanwhile.
    if (cancel_->isEnabled()) cancelInstall();
    event->ignore();
    return;
  }
  event->accept();
}

void SetupWindow::dragEnterEvent(QDragEnterEvent* event) {
  // The refusal is explicit because an event can arrive already accepted. Only the presence of
  // URLs is checked here; dropEvent() looks at what they are.
  if (pages_->currentIndex() == 0 && !thread_ && event->mimeData()->hasUrls())
    event->acceptProposedAction();
  else
    event->ignore();
}

void SetupWindow::dropEvent(QDropEvent* event) {
  QList<QUrl> urls = event->mimeData()->urls();
  // Only the first URL counts: further files are ignored, and a web link in first place ends the
  // drop without an install.
  if (urls.isEmpty() || !urls.first().isLocalFile()) return;
  event->acceptProposedAction();
  useSource(urls.first().toLocalFile());
}

}  // namespace setup
