/*
 * Builds the menu that the panel shows: a header with the service's version, the setup card,
 * sections for paused programs, protected folders and recent events, a notice, the login checkbox
 * and the bottom buttons. MenuView::refresh runs on every Model::changed. It refreshes the
 * SetupSteps card, computes MenuData from the model and, only when that differs from what is
 * shown, updates labels and brings each row list in line through syncRows. SetupSteps rebuilds its
 * page only when the phase kind or the start-by-hand commands change; otherwise it just resets the
 * texts of the labels it kept. Buttons call the model directly, and each handler checks the
 * QPointer first.
 */
#include "app/qt/menu_view.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/qt/model.h"

namespace quellmark::app {

namespace {

// Fixed width of the whole menu; with the padding below, the content column is 340 - 2 × 14 = 312
// pixels wide.
constexpr int kMenuWidth = 340;
// Same padding on all four sides of the menu.
constexpr int kMenuPadding = 14;

// makeLabel takes std::string, so the translated QString is converted here and in the helpers
// below.
QLabel* makeTitle(const QString& text, const char* objectName) {
  return makeLabel(text.toStdString(), TextStyle::headline, objectName);
}

QLabel* makeExplanation(const QString& text, const char* objectName) {
  auto* label = makeLabel(text.toStdString(), TextStyle::body, objectName, true);
  makeSecondary(label);
  return label;
}

QLabel* makeSectionTitle(const QString& text, const char* objectName) {
  return makeLabel(text.toStdString(), TextStyle::subheadline, objectName, false, QFont::DemiBold);
}

// A command for the user to copy into a terminal: monospaced, selectable,
// on a shaded ground like the alert's samples.
QLabel* makeCommand(const std::string& command, const char* objectName) {
  auto* label = makeLabel(command, TextStyle::captionMono, objectName, true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setStyleSheet(QStringLiteral("QLabel { %1 padding: 6px; }").arg(shadedGround(label)));
  return label;
}

// Installs the layout on `owner` with zero margins, so a nested section adds no space beyond the
// menu's own padding.
QVBoxLayout* makeStack(QWidget* owner, int spacing) {
  auto* stack = new QVBoxLayout(owner);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(spacing);
  return stack;
}

// Brings `views` in line with `rows`: the same rows in the same order are
// updated in place; any other change rebuilds the list.
template <typename View, typename Row, typename Key, typename Make>
void syncRows(QVBoxLayout* layout, std::vector<View*>& views, const std::vector<Row>& rows, Key key, Make make) {
  // Rows are matched by key only, position by position. For example, views keyed [3, 5] against
  // rows [3, 5] are updated in place; rows [5, 3] or [3, 5, 7] clear and rebuild every view. Empty
  // rows against empty views count as the same and do nothing.
  bool same = views.size() == rows.size();
  for (std::size_t i = 0; same && i < rows.size(); ++i) same = key(views[i]->row()) == key(rows[i]);
  if (same) {
    for (std::size_t i = 0; i < rows.size(); ++i) views[i]->update(rows[i]);
    return;
  }
  // The vector is cleared together with the layout, so it never keeps pointers to rows that have
  // left it.
  clearLayout(layout);
  views.clear();
  for (const Row& row : rows) {
    views.push_back(make(row));
    layout->addWidget(views.back());
    // Shown now, not after a turn of the event loop: the view sizes itself next.
    views.back()->show();
  }
}

}  // namespace

// The zero-spacing stack holds only `page_`, which build replaces as a whole.
SetupSteps::SetupSteps(Model* model, ViewContext context, QWidget* parent)
    : QWidget(parent), model_(model), context_(std::move(context)) {
  setObjectName(QStringLiteral("setup"));
  makeStack(this, 0);
}

void SetupSteps::refresh() {
  if (!model_) return;
  SetupData data = setupData(*model_, context_.ago);
  // Equal data means nothing visible can change, so no label is touched.
  if (shown_ == data) return;
  // A rebuild happens on the first refresh, or when the phase kind or the start-by-hand data
  // changes. A watching card whose event count moved keeps its page and only gets new texts below.
  // Each label pointer is null unless the current page has that label, so the checks skip labels
  // the page lacks.
  if (!shown_ || shown_->phase.kind != data.phase.kind || shown_->startByHand != data.startByHand) build(data);
  if (watching_) watching_->setText(qs(data.watching));
  if (events_) {
    events_->setText(qs(data.events.value_or("")));
    events_->setVisible(data.events.has_value());
  }
  if (settings_) {
    settings_->setText(qs(data.settings.value_or("")));
    settings_->setVisible(data.settings.has_value());
  }
  if (dataFolder_) {
    dataFolder_->setText(qs(data.dataFolder.value_or("")));
    dataFolder_->setVisible(data.dataFolder.has_value());
  }
  // Only the failed page has this label; its message can change without a rebuild.
  if (failed_) failed_->setText(qs(data.phase.message));
  shown_ = std::move(data);
}

void SetupSteps::build(const SetupData& data) {
  // All label pointers are reset before the new page is built, so refresh never writes into labels
  // of the page that was just discarded.
  discardWidget(page_);
  watching_ = events_ = settings_ = dataFolder_ = failed_ = nullptr;
  // Filled before it joins the card: widgets added to a visible parent only
  // appear after a turn of the event loop, too late for sizing the window.
  page_ = new QWidget;
  page_->setObjectName(QStringLiteral("setup.page"));
  QVBoxLayout* stack = makeStack(page_, 10);
  // A raw pointer taken from the QPointer, for the connect calls that target model slots.
  Model* model = model_;
  const DesktopWords& words = context_.words;

  switch (data.phase.kind) {
    case Phase::Kind::off: {
      stack->addWidget(makeTitle(tr("Protection is off."), "setup.title"));
      // The commands are shown only when there is start-by-hand data and the desktop also has an
      // explanation for it; otherwise the card falls through to the usual Turn on button.
      if (data.startByHand && words.startByHandExplanation) {
        // Nothing here can start it: the card says how, in lines to copy.
        stack->addWidget(makeExplanation(qs(*words.startByHandExplanation), "setup.explanation"));
        stack->addWidget(makeCommand(data.startByHand->plain, "setup.command"));
        auto* hint = makeLabel(tr("It protects whoever is logged in at the screen. Where no login manager "
                                  "runs (in a container, say), name the user it protects:")
                                   .toStdString(),
                               TextStyle::caption, "setup.commandHint", true);
        makeSecondary(hint);
        stack->addWidget(hint);
        stack->addWidget(makeCommand(data.startByHand->forUser, "setup.commandForUser"));
        // Leaves the case before the Turn on button, which cannot help here.
        break;
      }
      stack->addWidget(makeExplanation(qs(words.offExplanation), "setup.explanation"));
      auto* button = makeProminentButton(tr("Turn on protection"), "setup.turnOn");
      connect(button, &QPushButton::clicked, model, &Model::turnOn);
      stack->addWidget(button, 0, Qt::AlignLeft);
      break;
    }
    case Phase::Kind::needsApproval: {
      stack->addWidget(makeTitle(tr("Allow Quellmark in the background"), "setup.title"));
      stack->addWidget(makeExplanation(qs(words.approvalExplanation), "setup.explanation"));
      if (words.openLoginItems) {
        auto* button = makeButton(qs(*words.openLoginItems), "setup.openLoginItems");
        connect(button, &QPushButton::clicked, model, &Model::openLoginItems);
        stack->addWidget(button, 0, Qt::AlignLeft);
      }
      break;
    }
    case Phase::Kind::starting: {
      auto* row = new QHBoxLayout;
      row->setSpacing(8);
      auto* spinner = new Spinner;
      spinner->setObjectName(QStringLiteral("setup.spinner"));
      row->addWidget(spinner);
      row->addWidget(makeLabel(tr("Starting the background service…").toStdString(), TextStyle::body, "setup.starting"),
                     1);
      stack->addLayout(row);
      break;
    }
    case Phase::Kind::needsFullDiskAccess: {
      stack->addWidget(makeTitle(qs(words.fileAccessTitle), "setup.title"));
      stack->addWidget(makeExplanation(qs(words.fileAccessExplanation), "setup.explanation"));
      // Each button opens what only a desktop with such a list has.
      auto* row = new QHBoxLayout;
      if (words.openFullDiskAccess) {
        auto* open = makeButton(qs(*words.openFullDiskAccess), "setup.openFullDiskAccess");
        connect(open, &QPushButton::clicked, model, &Model::openFullDiskAccess);
        row->addWidget(open);
      }
      if (words.revealApp) {
        auto* revealApp = makeButton(qs(*words.revealApp), "setup.revealApp");
        connect(revealApp, &QPushButton::clicked, model, &Model::revealApp);
        row->addWidget(revealApp);
      }
      row->addStretch(1);
      // The stretch always counts as one item, so a count above one means at least one button was
      // added. An empty row was never added to the stack, so it is deleted here.
      if (row->count() > 1) {
        stack->addLayout(row);
      } else {
        delete row;
      }
      if (words.engineHint) {
        auto* hint = makeLabel(*words.engineHint, TextStyle::caption, "setup.engineHint", true);
        makeSecondary(hint);
        stack->addWidget(hint);
      }
      if (words.revealEngine) {
        auto* revealEngine = makeLinkButton(qs(*words.revealEngine), "setup.revealEngine", TextStyle::caption);
        connect(revealEngine, &QPushButton::clicked, model, &Model::revealEngine);
        stack->addWidget(revealEngine, 0, Qt::AlignLeft);
      }
      break;
    }
    case Phase::Kind::noFolders: {
      stack->addWidget(makeTitle(tr("Choose what to protect"), "setup.title"));
      stack->addWidget(makeExplanation(qs(words.noFoldersExplanation), "setup.explanation"));
      auto* button = makeProminentButton(tr("Choose folders…"), "setup.chooseFolders");
      connect(button, &QPushButton::clicked, model, &Model::addFolders);
      stack->addWidget(button, 0, Qt::AlignLeft);
      break;
    }
    case Phase::Kind::waitingForLogin:
      stack->addWidget(makeLabel(tr("Waiting for you to log in.").toStdString(), TextStyle::body, "setup.waiting"));
      break;
    case Phase::Kind::watching: {
      auto* row = new QHBoxLayout;
      row->setSpacing(8);
      // A green check in front of the watching headline.
      row->addWidget(makeIconLabel(symbolIcon(Symbol::checkmarkCircle, QColor(52, 199, 89)), 16, "setup.check"));
      watching_ = makeLabel("", TextStyle::headline, "setup.watching");
      row->addWidget(watching_, 1);
      stack->addLayout(row);
      events_ = makeLabel("", TextStyle::caption, "setup.events", true);
      makeSecondary(events_);
      stack->addWidget(events_);
      // Protection goes on, but the user's own settings are not in force:
      // said where it is seen, in the colour of the other warnings.
      settings_ = makeLabel("", TextStyle::caption, "setup.settings", true);
      makeBrick(settings_);
      stack->addWidget(settings_);
      // Nor is the timeline where the user looks for it.
      dataFolder_ = makeLabel("", TextStyle::caption, "setup.dataFolder", true);
      makeBrick(dataFolder_);
      stack->addWidget(dataFolder_);
      break;
    }
    case Phase::Kind::failed: {
      stack->addWidget(makeTitle(tr("Quellmark is not watching"), "setup.title"));
      failed_ = makeLabel("", TextStyle::body, "setup.failed", true);
      makeSecondary(failed_);
      failed_->setTextInteractionFlags(Qt::TextSelectableByMouse);
      stack->addWidget(failed_);
      break;
    }
  }
  // Added to the stack only once complete, then shown at once so the window can size itself in the
  // same turn.
  layout()->addWidget(page_);
  page_->show();
}

class PausedRowView : public QWidget {
 public:
  // One paused program: its name, a detail line, and a Review button that opens the program's
  // alert window.
  PausedRowView(Model* model, const PausedRow& row) : model_(model) {
    setObjectName(QStringLiteral("menu.pausedRow"));
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // A long program name gives way to the Review button, whole in its tooltip.
    label_ = new ElidedLabel(Qt::ElideRight);
    label_->setObjectName(QStringLiteral("pausedRow.label"));
    label_->setFont(textFont(TextStyle::body, QFont::Medium));
    detail_ = makeLabel("", TextStyle::caption, "pausedRow.detail", true);
    makeSecondary(detail_);
    texts->addWidget(label_);
    texts->addWidget(detail_);
    line->addLayout(texts, 1);
    auto* review = makeButton(tr("Review"), "pausedRow.review");
    // The row's trip at the time of the click, not of the row's creation.
    connect(review, &QPushButton::clicked, this, [this] {
      // Opens the trip's alert window, or brings an open one to the front.
      if (model_) model_->alerts().show(row_.trip);
    });
    line->addWidget(review, 0, Qt::AlignVCenter);
    update(row);
  }
  const PausedRow& row() const { return row_; }
  // Stores a copy of the row, so the button's handler always uses the latest values that syncRows
  // passed in.
  void update(const PausedRow& row) {
    row_ = row;
    label_->setFullText(qs(isolated(row.trip.actorLabel)));
    detail_->setText(qs(row.detail));
  }

 private:
  QPointer<Model> model_;
  PausedRow row_;
  ElidedLabel* label_;
  QLabel* detail_;
};

class FolderRowView : public QWidget {
 public:
  // One protected folder: an icon, the elided path, an optional backup line and a remove button.
  FolderRowView(Model* model, const FolderRow& row) : model_(model) {
    setObjectName(QStringLiteral("menu.folderRow"));
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setAlignment(Qt::AlignTop);
    // The folder icon is drawn in the secondary text colour, to sit behind the path.
    line->addWidget(makeIconLabel(symbolIcon(Symbol::folder, secondaryColour(this)), 16, "folderRow.icon"), 0,
                    Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    path_ = new ElidedLabel;
    path_->setObjectName(QStringLiteral("folderRow.path"));
    path_->setFont(textFont(TextStyle::body));
    backup_ = makeLabel("", TextStyle::caption, "folderRow.backup", true);
    makeSecondary(backup_);
    texts->addWidget(path_);
    texts->addWidget(backup_);
    line->addLayout(texts, 1);
    auto* remove = new QToolButton;
    remove->setObjectName(QStringLiteral("folderRow.remove"));
    remove->setAutoRaise(true);
    remove->setIcon(symbolIcon(Symbol::minusCircle, palette().color(QPalette::WindowText)));
    remove->setToolTip(tr("Stop protecting this folder"));
    remove->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    // Removes the folder stored in `row_` at click time. Once it leaves the model's rows, the keys
    // differ and syncRows rebuilds the list.
    connect(remove, &QToolButton::clicked, this, [this] {
      if (model_) model_->removeFolder(row_.root);
    });
    line->addWidget(remove, 0, Qt::AlignTop);
    update(row);
  }
  const FolderRow& row() const { return row_; }
  void update(const FolderRow& row) {
    row_ = row;
    path_->setFullText(qs(row.shown));
    backup_->setText(qs(row.backup.value_or("")));
    // The backup line is hidden when the row has none, so it takes no height.
    backup_->setVisible(row.backup.has_value());
  }

 private:
  QPointer<Model> model_;
  FolderRow row_;
  ElidedLabel* path_;
  QLabel* backup_;
};

class RecentRowView : public QWidget {
 public:
  // Display only: unlike the other rows, it needs no model.
  explicit RecentRowView(const RecentRow& row) {
    setObjectName(QStringLiteral("menu.recentRow"));
    auto* stack = makeStack(this, 1);
    line_ = new ElidedLabel(Qt::ElideRight);
    line_->setObjectName(QStringLiteral("recentRow.line"));
    line_->setFont(textFont(TextStyle::body));
    status_ = makeLabel("", TextStyle::caption, "recentRow.status", true);
    makeSecondary(status_);
    stack->addWidget(line_);
    stack->addWidget(status_);
    update(row);
  }
  const RecentRow& row() const { return row_; }
  void update(const RecentRow& row) {
    row_ = row;
    line_->setFullText(qs(row.line));
    status_->setText(qs(row.status));
  }

 private:
  RecentRow row_;
  ElidedLabel* line_;
  QLabel* status_;
};

MenuView::MenuView(Model* model, ViewContext context, QWidget* parent)
    : QWidget(parent), model_(model), context_(std::move(context)) {
  setObjectName(QStringLiteral("menu"));
  // Fixed, so rows elide or wrap to the menu's width instead of widening the panel.
  setFixedWidth(kMenuWidth);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(kMenuPadding, kMenuPadding, kMenuPadding, kMenuPadding);
  stack->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(makeIconLabel(appIcon(), 22, "menu.icon"));
  header->addWidget(makeLabel("Quellmark", TextStyle::headline, "menu.name"));
  header->addStretch(1);
  // The version is the service's text: it gives way to the name beside it.
  version_ = new ElidedLabel(Qt::ElideRight);
  version_->setObjectName(QStringLiteral("menu.version"));
  version_->setFont(textFont(TextStyle::caption));
  version_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  makeSecondary(version_);
  header->addWidget(version_);
  stack->addLayout(header);
  stack->addWidget(makeDivider());

  // The setup card follows the header and refreshes itself from the model.
  setup_ = new SetupSteps(model, context_);
  stack->addWidget(setup_);

  // Each section carries its own divider, so a hidden section leaves none.
  pausedSection_ = new QWidget;
  pausedSection_->setObjectName(QStringLiteral("menu.paused"));
  QVBoxLayout* paused = makeStack(pausedSection_, 12);
  paused->addWidget(makeDivider());
  paused->addWidget(makeSectionTitle(tr("Paused, waiting for you"), "menu.pausedTitle"));
  pausedRows_ = new QVBoxLayout;
  pausedRows_->setSpacing(8);
  paused->addLayout(pausedRows_);
  stack->addWidget(pausedSection_);

  foldersSection_ = new QWidget;
  foldersSection_->setObjectName(QStringLiteral("menu.folders"));
  QVBoxLayout* folders = makeStack(foldersSection_, 12);
  folders->addWidget(makeDivider());
  auto* foldersHeader = new QHBoxLayout;
  foldersHeader->addWidget(makeSectionTitle(tr("Protected folders"), "menu.foldersTitle"));
  foldersHeader->addStretch(1);
  auto* add = makeLinkButton(tr("Add…"), "menu.addFolders");
  connect(add, &QPushButton::clicked, this, [this] {
    if (model_) model_->addFolders();
  });
  foldersHeader->addWidget(add);
  folders->addLayout(foldersHeader);
  folderRows_ = new QVBoxLayout;
  folderRows_->setSpacing(8);
  folders->addLayout(folderRows_);
  stack->addWidget(foldersSection_);

  recentSection_ = new QWidget;
  recentSection_->setObjectName(QStringLiteral("menu.recent"));
  QVBoxLayout* recent = makeStack(recentSection_, 12);
  recent->addWidget(makeDivider());
  recent->addWidget(makeSectionTitle(tr("Recent"), "menu.recentTitle"));
  recentRows_ = new QVBoxLayout;
  recentRows_->setSpacing(8);
  recent->addLayout(recentRows_);
  stack->addWidget(recentSection_);

  // The notice uses the accent colour of the other warnings and stays hidden while there is no
  // notice.
  notice_ = makeLabel("", TextStyle::callout, "menu.notice", true);
  makeBrick(notice_);
  stack->addWidget(notice_);
  stack->addWidget(makeDivider());

  opensAtLogin_ = new QCheckBox(tr("Open Quellmark at login"));
  opensAtLogin_->setObjectName(QStringLiteral("menu.opensAtLogin"));
  // clicked, not toggled: only the user's flip reaches the model.
  connect(opensAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
    if (model_) model_->setOpensAtLogin(on);
  });
  stack->addWidget(opensAtLogin_);

  // Turn off on the left and Quit on the right, pushed apart by the stretch.
  auto* bottom = new QHBoxLayout;
  turnOff_ = makeButton(tr("Turn off protection"), "menu.turnOff");
  connect(turnOff_, &QPushButton::clicked, this, [this] {
    if (model_) model_->turnOff();
  });
  bottom->addWidget(turnOff_);
  bottom->addStretch(1);
  auto* quit = makeButton(tr("Quit"), "menu.quit");
  connect(quit, &QPushButton::clicked, this, &MenuView::quitRequested);
  bottom->addWidget(quit);
  stack->addLayout(bottom);

  // Connected before the first refresh; that call shows the state as it is when the menu is
  // created.
  if (model_) connect(model_, &Model::changed, this, &MenuView::refresh);
  refresh();
}

MenuView::~MenuView() = default;

void MenuView::refresh() {
  if (!model_) return;
  // The setup card keeps its own record of what it shows, so it is refreshed whether or not the
  // menu data below has changed.
  setup_->refresh();
  MenuData m = menuData(*model_, context_);
  // Unchanged menu data skips every label and row update below.
  if (shown_ != m) {
    version_->setFullText(qs(m.version.value_or("")));
    version_->setVisible(m.version.has_value());

    // Captured by value in the make lambdas, which build rows only during this call.
    Model* model = model_;
    syncRows(
        pausedRows_, paused_, m.paused, [](const PausedRow& r) { return r.trip.id; },
        [model](const PausedRow& r) { return new PausedRowView(model, r); });
    // A section with no rows is hidden, together with the divider it carries.
    pausedSection_->setVisible(!m.paused.empty());
    syncRows(
        folderRows_, folders_, m.folders, [](const FolderRow& r) { return r.root; },
        [model](const FolderRow& r) { return new FolderRowView(model, r); });
    // Visibility comes from showFolders, not from the list being empty, so the section and its
    // Add… link can show with no folders at all.
    foldersSection_->setVisible(m.showFolders);
    syncRows(
        recentRows_, recent_, m.recent, [](const RecentRow& r) { return r.id; },
        [](const RecentRow& r) { return new RecentRowView(r); });
    recentSection_->setVisible(!m.recent.empty());

    notice_->setText(qs(m.notice.value_or("")));
    notice_->setVisible(m.notice.has_value());
    // setChecked emits toggled but not clicked, so the model's value does not loop back into
    // setOpensAtLogin.
    opensAtLogin_->setChecked(m.opensAtLogin);
    turnOff_->setVisible(m.showTurnOff);
    shown_ = std::move(m);
  }
  // This also runs when the menu data is unchanged, because the setup card may have rebuilt and
  // changed height.
  fitHeight(this);
}

}  // namespace quellmark::app
