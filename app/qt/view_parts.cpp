/*
 * Builds the widgets and painted pieces the views share. Fonts are the application font scaled by
 * each style's point size over 13. Labels and buttons take colours through a palette or a style
 * sheet, and symbols are painted at the screen's pixel ratio. Window helpers tear down, size and
 * place windows. After clearLayout removes a card's widgets and new ones are added, fitHeight must
 * run again so the window's fixed height matches the new content. ElidedLabel keeps the full text
 * and works out what it shows, and its tooltip, from its current width and font. Spinner turns
 * only while it is shown.
 */
#include "app/qt/view_parts.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include "app/qt/look.h"

namespace quellmark::app {

namespace {

// Point sizes of the system text styles the views are drawn after, with the
// body text at 13.
double pointsOf(TextStyle style) {
  // Caption and captionMono share 10 points, and body and headline share 13; headline differs only
  // by the weight textFont gives it.
  switch (style) {
    case TextStyle::title2: return 17;
    case TextStyle::title3: return 15;
    case TextStyle::subheadline: return 11;
    case TextStyle::callout: return 12;
    case TextStyle::caption:
    case TextStyle::captionMono: return 10;
    case TextStyle::body:
    case TextStyle::headline: return 13;
  }
  // Reached only by a value outside the listed styles, which then gets the body size.
  return 13;
}

// Writes the four channels as integers 0–255, alpha included, for the style sheets built below.
QString colourText(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Sets both roles, so labels, which draw with WindowText, and widgets that draw with Text take the
// same colour.
void setForeground(QWidget* widget, const QColor& colour) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::Text, colour);
  widget->setPalette(p);
}

}  // namespace

QFont textFont(TextStyle style, QFont::Weight weight) {
  // captionMono takes the system's fixed-width family but still gets its size from the application
  // font below.
  QFont font =
      style == TextStyle::captionMono ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  const QFont base = QApplication::font();
  // With a 10-point desktop body, title2 comes out at 10 × 17 / 13 ≈ 13.1 points.
  const double scale = pointsOf(style) / 13.0;
  if (base.pointSizeF() > 0) {
    font.setPointSizeF(base.pointSizeF() * scale);
  } else {
    // A font sized in pixels has no point size, so its pixel size is scaled instead, rounded and
    // kept at least 1: 12 px × 10/13 gives 9 px for caption.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(base.pixelSize() * scale))));
  }
  // Headline turns DemiBold only when the caller left the weight at Normal; any other weight
  // passed is kept.
  if (style == TextStyle::headline && weight == QFont::Normal) weight = QFont::DemiBold;
  font.setWeight(weight);
  return font;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* makeLabel(const std::string& text, TextStyle style, const char* objectName, bool wrap, QFont::Weight weight) {
  // The label has no parent here; it belongs to whatever layout or widget it is added to.
  auto* label = new QLabel(qs(text));
  label->setObjectName(QString::fromLatin1(objectName));
  label->setFont(textFont(style, weight));
  // Texts come from the service and the file system: never markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  return label;
}

QColor secondaryColour(const QWidget* widget) {
  QColor c = widget->palette().color(QPalette::WindowText);
  // Alpha 140 of 255, about 55%, over the widget's own text colour, so the dimming follows a light
  // or dark palette.
  c.setAlpha(140);
  return c;
}

void makeSecondary(QWidget* label) { setForeground(label, secondaryColour(label)); }

void makeBrick(QWidget* label) { setForeground(label, brick()); }

QPushButton* makeProminentButton(const QString& text, const char* objectName) {
  auto* button = new QPushButton(text);
  button->setObjectName(QString::fromLatin1(objectName));
  const QColor base = brick();
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; "
                                       "border-radius: 6px; padding: 6px 14px; min-height: 18px; }"
                                       "QPushButton:hover { background: %2; }"
                                       "QPushButton:pressed { background: %3; }")
                            .arg(colourText(base), colourText(base.lighter(112)), colourText(base.darker(120))));
  return button;
}

QPushButton* makeButton(const QString& text, const char* objectName, bool large) {
  auto* button = new QPushButton(text);
  button->setObjectName(QString::fromLatin1(objectName));
  // Return in a dialog then does not trigger this button on its own; a window that wants a key for
  // it sets one up itself.
  button->setAutoDefault(false);
  if (large) button->setMinimumHeight(30);
  return button;
}

QPushButton* makeLinkButton(const QString& text, const char* objectName, TextStyle style) {
  auto* button = new QPushButton(text);
  button->setObjectName(QString::fromLatin1(objectName));
  button->setFont(textFont(style));
  button->setFlat(true);
  button->setAutoDefault(false);
  button->setCursor(Qt::PointingHandCursor);
  // The link colour is read from the palette once, when the button is built.
  const QColor link = button->palette().color(QPalette::Link);
  button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; text-align: left; }"
                                       "QPushButton:hover { text-decoration: underline; }")
                            .arg(colourText(link)));
  return button;
}

QFrame* makeDivider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  QPalette p = line->palette();
  QColor c = p.color(QPalette::WindowText);
  // Alpha 40 of 255 leaves a faint line in the text colour.
  c.setAlpha(40);
  p.setColor(QPalette::WindowText, c);
  line->setPalette(p);
  return line;
}

QString shadedGround(const QWidget* widget) {
  QColor shade = widget->palette().color(QPalette::WindowText);
  shade.setAlphaF(0.05f);
  return QStringLiteral("background: %1; border-radius: 6px;").arg(colourText(shade));
}

QIcon appIcon() {
  const QIcon window = QApplication::windowIcon();
  // The window icon wins when the application has set one.
  return window.isNull() ? Icons::app() : window;
}

QLabel* makeIconLabel(const QIcon& icon, int size, const char* objectName) {
  auto* label = new QLabel;
  label->setObjectName(QString::fromLatin1(objectName));
  label->setFixedSize(size, size);
  // Drawn for the screen's scale, so a 2x screen gets twice the pixels
  // rather than a stretched picture.
  label->setPixmap(icon.pixmap(QSize(size, size), label->devicePixelRatioF()));
  return label;
}

QIcon symbolIcon(Symbol symbol, const QColor& colour) {
  constexpr int kSize = 16;
  // Without an application object the ratio is 1. At ratio 2 the pixmap holds 32 × 32 pixels while
  // the drawing below stays in 16 × 16 coordinates.
  const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  QPixmap pixmap(QSize(kSize, kSize) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(colour, 1.3);
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setCapStyle(Qt::RoundCap);
  switch (symbol) {
    case Symbol::folder: {
      QPainterPath path;
      // Outline of a folder with its tab between x 2.5 and 6; the line at y 6.5 marks the front
      // flap.
      path.moveTo(1.5, 4.0);
      path.lineTo(1.5, 13.0);
      path.lineTo(14.5, 13.0);
      path.lineTo(14.5, 5.0);
      path.lineTo(7.5, 5.0);
      path.lineTo(6.0, 3.0);
      path.lineTo(2.5, 3.0);
      path.closeSubpath();
      p.setPen(pen);
      p.drawPath(path);
      p.drawLine(QPointF(1.5, 6.5), QPointF(14.5, 6.5));
      break;
    }
    case Symbol::minusCircle:
      p.setPen(pen);
      p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
      p.drawLine(QPointF(5, 8), QPointF(11, 8));
      break;
    case Symbol::checkmarkCircle: {
      // A filled disc with no outline; the brush is cleared before the check so its path draws as
      // a white stroke and is not filled.
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      p.drawEllipse(QRectF(1, 1, 14, 14));
      QPen check(Qt::white, 1.8);
      check.setCapStyle(Qt::RoundCap);
      check.setJoinStyle(Qt::RoundJoin);
      p.setPen(check);
      p.setBrush(Qt::NoBrush);
      QPainterPath path;
      path.moveTo(4.5, 8.2);
      path.lineTo(7.0, 10.7);
      path.lineTo(11.5, 5.5);
      p.drawPath(path);
      break;
    }
  }
  // The painter is ended before the pixmap is wrapped in the icon.
  p.end();
  return QIcon(pixmap);
}

void discardWidget(QWidget* widget) {
  // A null widget is ignored, so callers can pass what they may not have built.
  if (!widget) return;
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

void clearLayout(QLayout* layout) {
  // takeAt(0) is repeated until it yields null. Nested layouts are emptied first; for a nested
  // layout the item is the layout itself, so deleting the item frees it.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) discardWidget(widget);
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

void fitHeight(QWidget* window) {
  QLayout* layout = window->layout();
  if (!layout) return;
  // A hidden window handles no layout requests, so what changed in it while
  // hidden (a card rebuilt for another phase while the panel was closed)
  // would leave the sizes its layouts keep of their inner widgets stale for
  // good: they are dropped, to be measured afresh.
  for (QWidget* inner : window->findChildren<QWidget*>()) inner->updateGeometry();
  layout->activate();
  const int width = window->width();
  // Height-for-width makes wrapped labels count at the window's fixed width; otherwise the plain
  // size hint is used.
  const int height =
      layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
  // A fixed height keeps the window from being resized by hand and from growing on its own.
  window->setFixedHeight(height);
}

void centreOnScreen(QWidget* window) {
  // With no screen at all the window stays where it is.
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // The frame includes the title bar, so the whole window, not only its content, is centred in the
  // screen's free area.
  QRect frame = window->frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  window->move(frame.topLeft());
}

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QFrame(parent), mode_(mode) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ElidedLabel::setFullText(const QString& text) {
  // Refreshes that pass unchanged text cost no relayout or repaint.
  if (text == text_) return;
  text_ = text;
  updateToolTip();
  updateGeometry();
  update();
}

// The tooltip carries the full text only while it is elided, and is empty otherwise.
void ElidedLabel::updateToolTip() { setToolTip(shownText() == text_ ? QString() : text_); }

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // A new width can elide the text or stop eliding it, so the tooltip is recomputed.
  updateToolTip();
}

void ElidedLabel::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() == QEvent::FontChange) updateToolTip();
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(text_, mode_, contentsRect().width()); }

// Asks for the full text's width, and minimumSizeHint allows as little as three ellipses, so
// layouts may shrink the line down to heavy elision.
QSize ElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()}; }

QSize ElidedLabel::minimumSizeHint() const {
  return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter p(this);
  p.setPen(palette().color(QPalette::WindowText));
  // The base frame paints first; the text, elided to the contents width, goes over it.
  p.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
  setFixedSize(16, 16);
  // Eight steps at 80 ms each make one turn every 640 ms; the timer runs only between show and
  // hide.
  timer_.setInterval(80);
  connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % 8;
    update();
  });
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  const QColor base = palette().color(QPalette::WindowText);
  for (int i = 0; i < 8; ++i) {
    QColor c = base;
    // The spoke at step_ is the darkest; the ones behind it fade out.
    c.setAlphaF(1.0f - 0.85f * static_cast<float>((step_ - i + 8) % 8) / 7.0f);
    p.setPen(QPen(c, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.save();
    // Eight spokes 45° apart, each from radius 3.5 to 7 within the 16-pixel square.
    p.rotate(45.0 * i);
    p.drawLine(QPointF(0, -3.5), QPointF(0, -7));
    p.restore();
  }
}

void Spinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  timer_.start();
}

void Spinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_.stop();
}

}  // namespace quellmark::app
