#include "app/qt/look.h"

#include <QFile>

namespace quellmark::app {

namespace Icons {

const QIcon& menu() {
  static const QIcon icon = [] {
    QIcon image;
    if (QFile::exists(QStringLiteral(":/MenuIcon.xpm"))) {
      image = QIcon(QStringLiteral(":/MenuIcon.xpm"));
    } else if (QIcon::hasThemeIcon(QStringLiteral("security-high"))) {
      image = QIcon::fromTheme(QStringLiteral("security-high"));
    }
    image.setIsMask(true);
    return image;
  }();
  return icon;
}

const QIcon& attention() {
  static const QIcon icon = [] {
    QIcon image = QIcon::hasThemeIcon(QStringLiteral("dialog-warning"))
                      ? QIcon::fromTheme(QStringLiteral("dialog-warning"))
                      : menu();
    image.setIsMask(true);
    return image;
  }();
  return icon;
}

}  // namespace Icons

const QColor& brick() {
  static const QColor colour = QColor::fromRgbF(0.784f, 0.216f, 0.118f, 1.0f);
  return colour;
}

}  // namespace quellmark::app
