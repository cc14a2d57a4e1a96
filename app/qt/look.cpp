#include "app/qt/look.h"

#include <array>

#include <QFile>
#include <QGuiApplication>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>

// Resources of a static library are registered by hand, outside any namespace.
static void registerIconResources() { Q_INIT_RESOURCE(icons); }

namespace quellmark::app {

namespace {

// The one colour of the symbolic image, replaced when it is tinted.
constexpr QLatin1StringView kSymbolicColour("#bebebe");

enum class Tint { none, panelText };

QByteArray loadImage(const QString& resource) {
  static const bool registered = (registerIconResources(), true);
  (void)registered;
  QFile file(resource);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Draws `svg` into a transparent image of `pixels`.
QImage render(const QByteArray& svg, QSize pixels) {
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return image;
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(pixels)));
  return image;
}

QByteArray tinted(QByteArray svg, const QColor& colour) {
  return svg.replace(QByteArray(kSymbolicColour.data(), kSymbolicColour.size()),
                     colour.name(QColor::HexRgb).toLatin1());
}

// Draws one of the app's vector images at whatever size and device scale it
// is asked for, so the panel and the windows get a sharp picture at 1x and
// 2x alike; a symbolic image is tinted at that moment, so it follows a
// change of the desktop's colours.
class VectorIcon final : public QIconEngine {
 public:
  VectorIcon(QString resource, QString themeName, Tint tint)
      : resource_(std::move(resource)), themeName_(std::move(themeName)), tint_(tint), svg_(loadImage(resource_)) {}

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  QPixmap scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) override {
    const QSize pixels = size * scale;
    if (svg_.isEmpty() || pixels.isEmpty()) return {};
    QImage image = tint_ == Tint::none ? render(svg_, pixels) : edged(pixels);
    image.setDevicePixelRatio(scale);
    return QPixmap::fromImage(std::move(image));
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, scale));
  }

  QIconEngine* clone() const override { return new VectorIcon(*this); }
  QString key() const override { return QStringLiteral("quellmark-vector"); }
  bool isNull() override { return svg_.isEmpty(); }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (const int side : {16, 22, 24, 32, 44, 48, 64, 128, 256}) sizes.append(QSize(side, side));
    return sizes;
  }

  // The theme's name only where the theme has the image (an installed app):
  // a panel given a name it cannot find shows nothing.
  QString iconName() override { return QIcon::hasThemeIcon(themeName_) ? themeName_ : QString(); }

 private:
  // The image in the text colour over a one-pixel edge (at 22 pixels) of the
  // opposite brightness: the panel's colour is not known to the app, and
  // this reads on either.
  QImage edged(QSize pixels) const {
    const QColor text = QGuiApplication::palette().color(QPalette::WindowText);
    const QColor edge = text.lightness() < 128 ? QColor(255, 255, 255, 200) : QColor(0, 0, 0, 200);
    const QImage glyph = render(tinted(svg_, text), pixels);
    const QImage halo = render(tinted(svg_, edge.toRgb()), pixels);
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setOpacity(edge.alphaF());
    const qreal step = pixels.width() / 22.0;
    for (const auto& [dx, dy] :
         std::array<std::pair<int, int>, 8>{{{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}}) {
      p.drawImage(QPointF(dx * step, dy * step), halo);
    }
    p.setOpacity(1.0);
    p.drawImage(QPointF(0, 0), glyph);
    return image;
  }

  QString resource_;
  QString themeName_;
  Tint tint_;
  QByteArray svg_;
};

QIcon makeIcon(const char* resource, const char* themeName, Tint tint, bool mask) {
  QIcon icon(new VectorIcon(QString::fromLatin1(resource), QString::fromLatin1(themeName), tint));
  icon.setIsMask(mask);
  return icon;
}

}  // namespace

namespace Icons {

const QIcon& menu() {
  static const QIcon icon = makeIcon(":/icons/MenuIcon.svg", "quellmark-symbolic", Tint::panelText, true);
  return icon;
}

const QIcon& attention() {
  static const QIcon icon = makeIcon(":/icons/PausedIcon.svg", "quellmark-paused", Tint::none, true);
  return icon;
}

const QIcon& app() {
  static const QIcon icon = makeIcon(":/icons/AppIcon.svg", "quellmark", Tint::none, false);
  return icon;
}

}  // namespace Icons

const QColor& brick() {
  static const QColor colour = QColor::fromRgbF(0.784f, 0.216f, 0.118f, 1.0f);
  return colour;
}

}  // namespace quellmark::app
