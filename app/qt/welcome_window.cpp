/*
 * Builds the welcome window's content once and rebuilds its changing parts on each change of the
 * model: the shared setup card, a notice line, and a button whose wording and key follow the
 * phase. WelcomeWindow creates the view on the first show and keeps it, so later shows reuse the
 * same widgets and model connection. Both hold the model through a guarded pointer, so refresh and
 * show do nothing once the model is gone.
 */
#include "app/qt/welcome_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/qt/menu_view.h"
#include "app/qt/model.h"

namespace quellmark::app {

namespace {

constexpr int kWidth = 480;
constexpr int kPadding = 22;

}  // namespace

WelcomeView::WelcomeView(Model* model, const ViewContext& context, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("welcome"));
  // A fixed width lets fitHeight size the height for the wrapped texts at exactly this width.
  setFixedWidth(kWidth);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  stack->setSpacing(16);

  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  header->addWidget(makeIconLabel(appIcon(), 64, "welcome.icon"), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  texts->addWidget(
      makeLabel(tr("Set up Quellmark").toStdString(), TextStyle::title2, "welcome.title", false, QFont::DemiBold));
  auto* intro = makeLabel(tr("When a program deletes or renames many files at once, Quellmark pauses it and asks "
                             "you what to do. You can undo what it did.")
                              .toStdString(),
                          TextStyle::body, "welcome.intro", true);
  makeSecondary(intro);
  texts->addWidget(intro);
  header->addLayout(texts, 1);
  stack->addLayout(header);
  stack->addWidget(makeDivider());

  // The card is refreshed from this view's refresh, before the height is fitted.
  setup_ = new SetupSteps(model, context);
  stack->addWidget(setup_);

  // Starts empty; refresh shows it only while the model has a notice.
  notice_ = makeLabel("", TextStyle::callout, "welcome.notice", true);
  makeBrick(notice_);
  stack->addWidget(notice_);
  stack->addWidget(makeDivider());

  auto* footer = new QHBoxLayout;
  auto* where = makeLabel(context.words.whereItLives, TextStyle::caption, "welcome.where", true);
  makeSecondary(where);
  footer->addWidget(where, 1);
  button_ = makeButton(QString(), "welcome.button");
  // Closing only hides the window: the controller keeps it for the next show.
  connect(button_, &QPushButton::clicked, this, &QWidget::close);
  footer->addWidget(button_);
  stack->addLayout(footer);

  // The shortcut has no key until refresh sets one; activating it clicks the button, which closes
  // the window.
  shortcut_ = new QShortcut(this);
  connect(shortcut_, &QShortcut::activated, button_, &QPushButton::click);

  if (model_) connect(model_, &Model::changed, this, &WelcomeView::refresh);
  // Run once now, so the texts, key and height are right before the first show.
  refresh();
}

void WelcomeView::refresh() {
  if (!model_) return;
  setup_->refresh();
  const auto& notice = model_->notice();
  notice_->setText(qs(notice.value_or("")));
  notice_->setVisible(notice.has_value());
  // Done confirms with Return once protection runs; before that the window
  // is something to dismiss, with Escape.
  const bool watching = model_->phase().kind == Phase::Kind::watching;
  button_->setText(watching ? tr("Done") : tr("Close"));
  shortcut_->setKey(QKeySequence(watching ? Qt::Key_Return : Qt::Key_Escape));
  // Fitted last, so a notice that appeared or vanished is counted in the height.
  fitHeight(this);
}

WelcomeWindow::WelcomeWindow(Model* model, ViewContext context) : model_(model), context_(std::move(context)) {}

// The view has no parent, so this owner deletes it; if it is already gone the guarded pointer is
// null and nothing is deleted.
WelcomeWindow::~WelcomeWindow() { delete window_.data(); }

void WelcomeWindow::show() {
  if (!model_) return;
  if (!window_) {
    window_ = new WelcomeView(model_, context_);
    // CustomizeWindowHint drops the default decorations, leaving only the title and the close
    // button.
    window_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window_->setWindowTitle(QStringLiteral("Quellmark"));
    // Fitted before centring, so the centring uses the final height.
    fitHeight(window_);
    centreOnScreen(window_);
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace quellmark::app
