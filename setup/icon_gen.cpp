// Build tool: draws the program icon (256 x 256 PNG) that vxm-setup compiles
// in as ":/vxm.png". Shapes only, so no font is needed at build time.
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: vxm-setup-icon <out.png>\n", stderr);
    return 2;
  }
  constexpr int SIZE = 256;
  QImage image(SIZE, SIZE, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);

  // Rounded plate, dusk blue to near black.
  QLinearGradient plate(0, 0, 0, SIZE);
  plate.setColorAt(0, QColor(0x2a, 0x3f, 0x6e));
  plate.setColorAt(1, QColor(0x0c, 0x10, 0x1c));
  p.setPen(Qt::NoPen);
  p.setBrush(plate);
  p.drawRoundedRect(QRectF(8, 8, SIZE - 16, SIZE - 16), 44, 44);

  // A disc with a soft sheen and its hub.
  QRadialGradient disc(QPointF(108, 100), 120);
  disc.setColorAt(0, QColor(0xf4, 0xf6, 0xfb));
  disc.setColorAt(0.6, QColor(0xa8, 0xb4, 0xcc));
  disc.setColorAt(1, QColor(0x6a, 0x78, 0x96));
  p.setBrush(disc);
  p.drawEllipse(QPointF(128, 128), 92, 92);
  p.setBrush(QColor(0x0c, 0x10, 0x1c));
  p.drawEllipse(QPointF(128, 128), 16, 16);

  // A blade crossing the disc.
  QPainterPath blade;
  blade.moveTo(52, 212);
  blade.lineTo(196, 50);
  blade.lineTo(214, 60);
  blade.lineTo(72, 222);
  blade.closeSubpath();
  QLinearGradient steel(52, 212, 214, 60);
  steel.setColorAt(0, QColor(0xc0, 0x2a, 0x2a));
  steel.setColorAt(1, QColor(0xff, 0x8a, 0x4c));
  p.setBrush(steel);
  p.drawPath(blade);
  p.end();

  if (!image.save(argv[1], "PNG")) {
    fprintf(stderr, "vxm-setup-icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
