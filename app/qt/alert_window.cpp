/*
 * Shows one alert window per paused program (a trip) and routes the user's choice to the model.
 * Each TripAlertView builds two pages up front: a decision page with undo, kill and resume
 * choices, and a result page that replaces it once undo starts. Choices go to `Model::decide`, and
 * `Model::changed` drives `refresh`, which updates whichever page is showing. AlertWindows keeps
 * windows by trip id and reuses an open one instead of opening a second. `closeAll` spares the ids
 * in its `keep` set and any trip marked by `beginResult`, which only `closeTrip` releases.
 */
#include "app/qt/alert_window.h"

#include <tuple>

#include <QHBoxLayout>
#include <QLabel>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/qt/look.h"
#include "app/qt/model.h"

namespace quellmark::app {

namespace {

// The width is fixed; each page's height comes from `fitHeight` after its content changes.
constexpr int kWidth = 460;
constexpr int kPadding = 20;
constexpr int kIconSize = 52;

// The header shared by both layouts: an icon beside a stack of texts.
QVBoxLayout* addHeader(QVBoxLayout* parent, const QIcon& icon, const char* iconName) {
  // The row has no parent until `parent->addLayout`; the caller fills the returned text column.
  // The icon label carries `iconName`, which `buildResult` uses to find it again.
  auto* row = new QHBoxLayout;
  row->setSpacing(14);
  row->addWidget(makeIconLabel(icon, kIconSize, iconName), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(6);
  row->addLayout(texts, 1);
  parent->addLayout(row);
  return texts;
}

}  // namespace

// Return and Enter both map to `pressDefault`. Without a model the window still builds, but it
// never refreshes and none of its choices act.
TripAlertView::TripAlertView(Model* model, PendingTrip trip, const ViewContext& context)
    : model_(model), trip_(std::move(trip)) {
  setObjectName(QStringLiteral("tripAlert"));
  setFixedWidth(kWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  layout->setSpacing(0);
  // `buildDecision` sets `refusal_`, `choices_`, `waiting_` and `footer_`, which `refresh` reads,
  // so both pages must exist before any `changed` signal arrives.
  decision_ = buildDecision(context);
  result_ = buildResult();
  result_->hide();
  layout->addWidget(decision_);
  layout->addWidget(result_);

  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    connect(shortcut, &QShortcut::activated, this, &TripAlertView::pressDefault);
  }
  if (model_) connect(model_, &Model::changed, this, &TripAlertView::refresh);
  fitHeight(this);
}

QWidget* TripAlertView::buildDecision(const ViewContext& context) {
  // Thresholds are passed only when there is a model with a status; otherwise `alertDecision` gets
  // nullopt.
  const AlertDecision d =
      alertDecision(trip_, context.home, model_ && model_->status() ? model_->status()->thresholds : std::nullopt);
  auto* page = new QWidget;
  auto* stack = new QVBoxLayout(page);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(14);

  // The warning sign of the tray: a program is paused and waits.
  QVBoxLayout* texts = addHeader(stack, Icons::attention(), "alert.icon");
  // A program's name can be longer than the window is wide: the title wraps
  // like the explanation, breaking inside the name where it must.
  texts->addWidget(makeLabel(breakable(d.title), TextStyle::title3, "alert.title", true, QFont::DemiBold));
  texts->addWidget(makeLabel(breakable(d.explanation), TextStyle::body, "alert.explanation", true));

  if (!d.samples.empty()) {
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("alert.samples"));
    // The dot in the object name is escaped, since an unescaped dot in a Qt style sheet selector
    // starts a class name.
    box->setStyleSheet(QStringLiteral("QFrame#alert\\.samples { %1 }").arg(shadedGround(this)));
    auto* lines = new QVBoxLayout(box);
    lines->setContentsMargins(10, 10, 10, 10);
    lines->setSpacing(3);
    auto* caption = makeLabel(tr("Among them").toStdString(), TextStyle::caption, "alert.samplesCaption");
    makeSecondary(caption);
    lines->addWidget(caption);
    for (const auto& sample : d.samples) {
      auto* line = new ElidedLabel;
      line->setObjectName(QStringLiteral("alert.sample"));
      line->setFont(textFont(TextStyle::captionMono));
      line->setFullText(qs(sample));
      lines->addWidget(line);
    }
    stack->addWidget(box);
  }

  // Why the last decision was refused, and what to do; shown until the next.
  refusal_ = makeLabel("", TextStyle::body, "alert.refusal", true);
  makeBrick(refusal_);
  refusal_->hide();
  stack->addWidget(refusal_);

  // Each choice with what it leads to beneath it.
  const auto note = [](const std::string& text, const char* objectName) {
    auto* label = makeLabel(breakable(text), TextStyle::caption, objectName, true);
    makeSecondary(label);
    return label;
  };
  choices_ = new QWidget;
  auto* buttons = new QVBoxLayout(choices_);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(8);
  // Undo is the prominent choice and the one Return starts; kill and resume share the row below
  // with equal stretch.
  auto* undo = makeProminentButton(tr("Stop it and undo its changes"), "alert.undo");
  undo->setMinimumHeight(30);
  connect(undo, &QPushButton::clicked, this, &TripAlertView::startUndo);
  auto* undoColumn = new QVBoxLayout;
  undoColumn->setSpacing(4);
  undoColumn->addWidget(undo);
  undoColumn->addWidget(note(d.undoNote, "alert.undoNote"));
  buttons->addLayout(undoColumn);
  auto* pair = new QHBoxLayout;
  pair->setSpacing(8);
  auto* kill = makeButton(tr("Stop it"), "alert.kill", true);
  auto* resume = makeButton(tr("Let it continue"), "alert.resume", true);
  // Kill and resume only hand the choice to the model. The window stays on the decision page, and
  // `refresh` disables the choices while the decision is under way.
  connect(kill, &QPushButton::clicked, this, [this] { choose("kill"); });
  connect(resume, &QPushButton::clicked, this, [this] { choose("resume"); });
  for (const auto& [button, text, name] :
       {std::tuple{kill, d.killNote, "alert.killNote"}, std::tuple{resume, d.resumeNote, "alert.resumeNote"}}) {
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(button);
    column->addWidget(note(text, name));
    // The stretch keeps both buttons level at the top when one note wraps to more lines than the
    // other.
    column->addStretch(1);
    pair->addLayout(column, 1);
  }
  buttons->addLayout(pair);
  stack->addWidget(choices_);
  // Shown by `refresh` only while a resume decision is under way.
  waiting_ = makeLabel(tr("Waiting for you to confirm with your password…").toStdString(), TextStyle::caption,
                       "alert.waiting", true);
  makeSecondary(waiting_);
  waiting_->hide();
  stack->addWidget(waiting_);

  auto* footer = new QHBoxLayout;
  // Many paused processes take more than one line.
  footer_ = makeLabel(model_ ? alertFooter(*model_, trip_) : d.footer, TextStyle::caption, "alert.footer", true);
  makeSecondary(footer_);
  footer->addWidget(footer_, 1, Qt::AlignTop);
  auto* later = makeLinkButton(tr("Decide later"), "alert.later", TextStyle::caption);
  connect(later, &QPushButton::clicked, this, &TripAlertView::closeRequested);
  footer->addWidget(later, 0, Qt::AlignTop);
  stack->addLayout(footer);
  return page;
}

QWidget* TripAlertView::buildResult() {
  auto* page = new QWidget;
  auto* stack = new QVBoxLayout(page);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(14);

  QVBoxLayout* texts = addHeader(stack, Icons::attention(), "alert.resultIcon");
  // Picks up the icon label that `addHeader` created, by the object name it was given, so
  // `refresh` can swap its pixmap.
  resultIcon_ = page->findChild<QLabel*>(QStringLiteral("alert.resultIcon"));
  resultTitle_ = makeLabel("", TextStyle::title3, "alert.resultTitle", true, QFont::DemiBold);
  texts->addWidget(resultTitle_);
  resultSentence_ = makeLabel("", TextStyle::body, "alert.resultSentence", true);
  texts->addWidget(resultSentence_);

  progress_ = new QWidget;
  auto* progressRow = new QHBoxLayout(progress_);
  progressRow->setContentsMargins(0, 0, 0, 0);
  progressRow->setSpacing(8);
  auto* spinner = new Spinner;
  spinner->setObjectName(QStringLiteral("alert.spinner"));
  progressRow->addWidget(spinner);
  progressText_ = makeLabel("", TextStyle::body, "alert.progressText", true);
  progressRow->addWidget(progressText_, 1);
  texts->addWidget(progress_);

  missing_ = makeLabel("", TextStyle::body, "alert.missing", true);
  makeSecondary(missing_);
  texts->addWidget(missing_);
  notice_ = makeLabel("", TextStyle::body, "alert.notice", true);
  makeBrick(notice_);
  texts->addWidget(notice_);

  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  auto* close = makeButton(tr("Close"), "alert.close");
  connect(close, &QPushButton::clicked, this, &TripAlertView::closeRequested);
  bottom->addWidget(close);
  stack->addLayout(bottom);
  return page;
}

void TripAlertView::choose(const char* choice) {
  if (model_) model_->decide(trip_, choice);
}

// `undoing_` makes a second press do nothing. `refresh` runs before `decide` so the result page
// has content at once; later progress arrives through `Model::changed`.
void TripAlertView::startUndo() {
  if (!model_ || undoing_) return;
  undoing_ = true;
  decision_->hide();
  result_->show();
  refresh();
  model_->decide(trip_, "undo");
}

// Once undo has started, Return closes the window. Before that, it starts undo only while the
// choices are enabled, so it cannot interrupt a decision that is under way.
void TripAlertView::pressDefault() {
  if (undoing_) {
    emit closeRequested();
  } else if (choices_->isEnabled()) {
    startUndo();
  }
}

// On the decision page this tracks the footer, refusal and pending-decision state. Once `undoing_`
// is set, only the result page is updated.
void TripAlertView::refresh() {
  if (!model_) return;
  if (!undoing_) {
    // The footer follows the status: a process that runs again is no longer
    // named as paused. The choices wait while a decision is under way.
    const QString footer = qs(alertFooter(*model_, trip_));
    const std::optional<Model::Decision> d = model_->decision(trip_.id);
    const bool underWay = d && d->underWay;
    const QString refusal = d && d->refusal ? qs(*d->refusal) : QString();
    const bool asking = underWay && d->choice == "resume";
    // Returns early when nothing shown would change, so the frequent `changed` signals do not
    // relayout and resize the window each time.
    if (footer_->text() == footer && choices_->isEnabled() == !underWay && refusal_->text() == refusal &&
        waiting_->isVisibleTo(this) == asking) {
      return;
    }
    footer_->setText(footer);
    choices_->setEnabled(!underWay);
    refusal_->setText(refusal);
    refusal_->setVisible(!refusal.isEmpty());
    waiting_->setVisible(asking);
    // The page's own layout first: the window's would still measure it with
    // the lines it no longer shows.
    decision_->layout()->activate();
    decision_->updateGeometry();
    fitHeight(this);
    return;
  }
  AlertResult r = alertResult(*model_, trip_);
  // Skips all work when the result equals the one already shown.
  if (shown_ == r) return;
  // The shield comes back only once everything is back.
  const QIcon& icon = r.done && !r.missing ? appIcon() : Icons::attention();
  // The pixmap is requested at the label's device pixel ratio so the icon stays sharp on
  // high-density screens.
  resultIcon_->setPixmap(icon.pixmap(QSize(kIconSize, kIconSize), resultIcon_->devicePixelRatioF()));
  resultTitle_->setText(qs(r.title));
  // While the undo runs the sentence sits beside the spinner.
  resultSentence_->setText(qs(breakable(r.sentence)));
  // While `r.done` is false, the sentence appears beside the spinner and the plain sentence is
  // hidden. Once it is true, the spinner row hides and the same sentence shows under the title.
  resultSentence_->setVisible(r.done);
  progressText_->setText(qs(breakable(r.sentence)));
  progress_->setVisible(!r.done);
  missing_->setText(qs(r.missing.value_or("")));
  missing_->setVisible(r.missing.has_value());
  notice_->setText(qs(r.notice.value_or("")));
  notice_->setVisible(r.notice.has_value());
  shown_ = std::move(r);
  fitHeight(this);
}

AlertWindows::AlertWindows(Model* model, ViewContext context, std::shared_ptr<AlertSound> sound)
    : model_(model), context_(std::move(context)), sound_(std::move(sound)) {}

AlertWindows::~AlertWindows() {
  // `windows_` holds QPointers, so a window Qt has already destroyed yields null here, and
  // deleting null does nothing.
  for (auto& [id, window] : windows_) delete window.data();
}

void AlertWindows::show(const PendingTrip& trip) {
  if (!model_) return;
  // A window for the same trip id is brought to the front instead of opening another. The sound
  // plays only for a new window.
  if (auto it = windows_.find(trip.id); it != windows_.end() && it->second) {
    TripAlertView* window = it->second;
    window->show();
    window->raise();
    window->activateWindow();
    return;
  }
  auto* window = new TripAlertView(model_, trip, context_);
  // On top of other windows, with a title bar and a close button only.
  window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowStaysOnTopHint);
  window->setWindowTitle(QObject::tr("Quellmark paused a program"));
  window->setWindowIcon(Icons::attention());
  const std::int64_t id = trip.id;
  // The window is the connection's context, so the lambda is dropped when the window is destroyed.
  // The id is captured by value because the trip itself is not kept.
  QObject::connect(window, &TripAlertView::closeRequested, window, [this, id] { closeTrip(id); });
  windows_[id] = window;
  fitHeight(window);
  centreOnScreen(window);
  window->show();
  window->raise();
  window->activateWindow();
  if (sound_) sound_->play();
}

void AlertWindows::closeAll(const std::set<std::int64_t>& keep) {
  // The ids are copied first because the loop erases entries from `windows_` as it goes.
  std::vector<std::int64_t> ids;
  for (const auto& [id, window] : windows_) ids.push_back(id);
  for (const std::int64_t id : ids) {
    // A trip that is showing an undo result stays open even when it is not in `keep`.
    if (keep.contains(id) || showingResult_.contains(id)) continue;
    const QPointer<TripAlertView> window = windows_[id];
    windows_.erase(id);
    if (window) {
      window->close();
      // `deleteLater` lets the window finish any event or signal it is still handling before it is
      // destroyed.
      window->deleteLater();
    }
  }
}

// Marks a trip so that `closeAll` leaves its window open until `closeTrip`.
void AlertWindows::beginResult(std::int64_t trip) { showingResult_.insert(trip); }

void AlertWindows::closeTrip(std::int64_t trip) {
  // The mark is cleared even when no window is open, so a later `closeAll` treats the id normally.
  showingResult_.erase(trip);
  const auto it = windows_.find(trip);
  if (it == windows_.end()) return;
  const QPointer<TripAlertView> window = it->second;
  windows_.erase(it);
  if (window) {
    window->close();
    // Deferred deletion is required here: `closeTrip` is reached from the window's own
    // `closeRequested` signal, so deleting the window at once would destroy it inside its own
    // signal.
    window->deleteLater();
  }
}

}  // namespace quellmark::app
