// The pieces the app's windows are built from: what every view is given
// besides the model, the text styles, the accent and link buttons, the
// painted symbols, and the two small widgets Qt lacks (a label that elides
// in the middle, a busy spinner).
#pragma once

#include <string>

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "app/core/texts.h"
#include "app/core/words.h"

class QBoxLayout;
class QLayout;

namespace quellmark::app {

// What the views need beyond the model: the user's home folder, for showing
// paths below it with "~", and the relative-time wording (the real clock in
// the app, a frozen one in the screenshots).
struct ViewContext {
  std::string home;
  AgoFn ago;
  // How the views name the desktop's own things.
  DesktopWords words = macosWords();
};

// The text styles of the views, sized relative to the desktop's font the way
// the system styles relate to the 13-point body text.
enum class TextStyle { body, title2, title3, headline, subheadline, callout, caption, captionMono };
QFont textFont(TextStyle style, QFont::Weight weight = QFont::Normal);

QString qs(const std::string& text);

// A label in one of the styles; `wrap` lets it take as many lines as it needs.
QLabel* makeLabel(const std::string& text, TextStyle style, const char* objectName, bool wrap = false,
                  QFont::Weight weight = QFont::Normal);
// Dimmed text for explanations and details.
void makeSecondary(QWidget* label);
// Text in the accent colour, for notices.
void makeBrick(QWidget* label);

// The main button of a view: filled with the accent colour.
QPushButton* makeProminentButton(const QString& text, const char* objectName);
QPushButton* makeButton(const QString& text, const char* objectName, bool large = false);
// A button that looks like a link.
QPushButton* makeLinkButton(const QString& text, const char* objectName, TextStyle style = TextStyle::body);

QFrame* makeDivider();

// Style sheet declarations for the ground of quoted texts (paths, commands):
// the primary colour at 5% over `widget`'s window, with rounded corners.
QString shadedGround(const QWidget* widget);

// The running app's icon (the window icon, else the app's own image).
QIcon appIcon();
QLabel* makeIconLabel(const QIcon& icon, int size, const char* objectName);

// Small symbols painted at the device's pixel ratio.
enum class Symbol { folder, minusCircle, checkmarkCircle };
QIcon symbolIcon(Symbol symbol, const QColor& colour);
QColor secondaryColour(const QWidget* widget);

// Removes every item of `layout`; widgets are detached at once (so a search
// of the window no longer finds them) and deleted later, because one of them
// may be the button whose click led here.
void clearLayout(QLayout* layout);
void discardWidget(QWidget* widget);

// Sizes a window to its content: its width stays, its height follows what
// the wrapped texts need at that width.
void fitHeight(QWidget* window);
// Centres a top-level window on the screen it is on (the primary one before
// it is shown).
void centreOnScreen(QWidget* window);

// One line of text that, when too long, drops characters from its middle
// (or its end) and then carries the whole text as its tooltip.
class ElidedLabel : public QFrame {
  Q_OBJECT

 public:
  explicit ElidedLabel(Qt::TextElideMode mode = Qt::ElideMiddle, QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return text_; }
  // What the line shows at its current width.
  QString shownText() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void updateToolTip();

  Qt::TextElideMode mode_;
  QString text_;
};

// An indeterminate progress indicator in the small control size.
class Spinner : public QWidget {
  Q_OBJECT

 public:
  explicit Spinner(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer timer_;
  int step_ = 0;
};

}  // namespace quellmark::app
