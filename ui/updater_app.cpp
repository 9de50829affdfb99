#include "ui/updater_app.hpp"

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "config/config.hpp"
#include "engine/update_run.hpp"
#include "ui/banner.hpp"
#include "ui/game_launch.hpp"
#include "ui/stack_layout.hpp"

namespace updater {

namespace {

QString from_utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Qt names files, and its own resources, with "/" on every system.
QString qt_path(const std::string& path) { return QDir::fromNativeSeparators(from_utf8(path)); }

int clamp_to_int(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, 0, 1 << 24)); }

int char_width(const QWidget& widget, int chars) {
  return chars * QFontMetrics(widget.font()).averageCharWidth();
}

// A combo box whose text area is `chars` characters of its font wide.
void set_width_in_chars(QComboBox& combo, int chars) {
  QStyleOptionComboBox option;
  option.initFrom(&combo);
  option.editable = combo.isEditable();
  const QSize contents(char_width(combo, chars), QFontMetrics(combo.font()).height());
  combo.setFixedWidth(
      combo.style()->sizeFromContents(QStyle::CT_ComboBox, &option, contents, &combo).width());
}

// A push button whose label area is `chars` characters of its font wide.
void set_width_in_chars(QPushButton& button, int chars) {
  QStyleOptionButton option;
  option.initFrom(&button);
  option.text = button.text();
  const QSize contents(char_width(button, chars), QFontMetrics(button.font()).height());
  button.setFixedWidth(
      button.style()->sizeFromContents(QStyle::CT_PushButton, &option, contents, &button).width());
}

void set_window_icon(QWidget& window, const QString& path) {
  // Any failure keeps the toolkit's default icon. Only a file is opened: a
  // named pipe would hold the window's construction.
  if (!banner::is_readable_file(path) || !QImageReader(path).canRead()) return;
  const QIcon icon(path);
  if (icon.isNull() || icon.availableSizes().isEmpty()) return;
  window.setWindowIcon(icon);
}

// Any entry at the path counts, a folder or a link included.
bool entry_exists(const std::string& path) {
  std::error_code ec;
  const auto status =
      std::filesystem::symlink_status(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

QLabel* make_placeholder(QWidget* parent, std::int64_t banner_height) {
  auto* label = new QLabel(QStringLiteral("[ Banner not found ]"), parent);
  label->setAlignment(Qt::AlignCenter);
  label->setAutoFillBackground(true);
  QPalette palette = label->palette();
  palette.setColor(QPalette::Window, QColor(190, 190, 190));
  label->setPalette(palette);
  const QFontMetrics metrics(label->font());
  const std::int64_t lines = banner_height / 20;
  label->setFixedWidth(60 * metrics.averageCharWidth());
  // With no whole line the label keeps the height of its one line of text.
  if (lines > 0)
    label->setFixedHeight(clamp_to_int(lines) * metrics.lineSpacing());
  else
    label->setFixedHeight(label->sizeHint().height());
  return label;
}

}  // namespace

QString SelectorText::get() const { return shown_text(*combo); }

void SelectorText::set(const QString& text) const {
  const int index = combo->findText(text, Qt::MatchExactly);
  if (index >= 0) {
    combo->setCurrentIndex(index);
  } else {
    combo->setPlaceholderText(text);
    combo->setCurrentIndex(-1);
  }
}

QString StatusText::get() const { return label->text(); }

void StatusText::set(const QString& text) const { label->setText(text); }

UpdaterApp::UpdaterApp(QWidget* window, UpdaterAppOptions options)
    : root(window), options_(std::move(options)) {
  const Config& cfg = config();
  root->setAttribute(Qt::WA_DeleteOnClose);

  settings = load_settings();

  // Qt reads "[*]" in a title as the place of the modified mark and drops
  // it; a doubled one stands for the text itself.
  root->setWindowTitle(from_utf8(cfg.GAME_NAME + " " + cfg.UPDATER_NAME)
                           .replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
  root->setFixedSize(clamp_to_int(cfg.WINDOW_WIDTH), clamp_to_int(cfg.WINDOW_HEIGHT));

  set_window_icon(*root, qt_path(cfg.ICON_FILE));

  bg_image = _load_banner();

  auto* layout = new StackLayout(root);

  if (bg_image) {
    banner_slot = new QLabel(root);
    banner_slot->setPixmap(*bg_image);
    banner_slot->setFixedSize(bg_image->size());
  } else {
    banner_slot = make_placeholder(root, cfg.BANNER_HEIGHT);
  }
  layout->add(banner_slot, 5);

  auto* mode_frame = new QWidget(root);
  auto* mode_row = new QHBoxLayout(mode_frame);
  mode_row->setContentsMargins(0, 0, 0, 0);
  mode_row->setSpacing(0);
  mode_row->addWidget(new QLabel(QStringLiteral("Client version:"), mode_frame), 0, Qt::AlignVCenter);
  mode_combo = new QComboBox(mode_frame);
  mode_combo->setEditable(false);
  for (const ClientEntry& entry : cfg.CLIENT_KEYS) mode_combo->addItem(from_utf8(entry.name));
  mode_var.combo = mode_combo;
  mode_var.set(from_utf8(settings.client));
  set_width_in_chars(*mode_combo, 15);
  mode_row->addSpacing(5);
  mode_row->addWidget(mode_combo, 0, Qt::AlignVCenter);
  mode_row->addSpacing(5);
  QObject::connect(mode_combo, &QComboBox::activated, root, [this](int) { on_client_changed(); });
  layout->add(mode_frame, 5);

  auto* status_line = new QLabel(root);
  status_line->setTextFormat(Qt::PlainText);
  status_line->setWordWrap(false);
  status_line->setAlignment(Qt::AlignCenter);
  status_var.label = status_line;
  status_var.set(QStringLiteral("Select a version and click Check for Updates..."));
  layout->add(status_line, 5);

  progress = new QProgressBar(root);
  progress->setOrientation(Qt::Horizontal);
  progress->setRange(0, 100);
  progress->setValue(0);
  progress->setTextVisible(false);
  progress->setFixedWidth(400);
  layout->add(progress, 5);

  auto* btn_frame = new QWidget(root);
  auto* btn_row = new QHBoxLayout(btn_frame);
  btn_row->setContentsMargins(0, 0, 0, 0);
  btn_row->setSpacing(0);
  btn_update = new QPushButton(QStringLiteral("Check for Updates"), btn_frame);
  set_width_in_chars(*btn_update, 20);
  QObject::connect(btn_update, &QPushButton::clicked, root, [this] { start_update(); });
  btn_play = new QPushButton(QStringLiteral("Play"), btn_frame);
  set_width_in_chars(*btn_play, 20);
  btn_play->setEnabled(entry_exists(cfg.GAME_EXE));
  QObject::connect(btn_play, &QPushButton::clicked, root, [this] { play_game(); });
  btn_row->addSpacing(10);
  btn_row->addWidget(btn_update, 0, Qt::AlignVCenter);
  btn_row->addSpacing(20);
  btn_row->addWidget(btn_play, 0, Qt::AlignVCenter);
  btn_row->addSpacing(10);
  layout->add(btn_frame, 10);

  port_ = std::make_shared<QtWindowPort>(
      WindowControls{root, mode_combo, status_line, progress, btn_update, btn_play}, options_.error_dialog);
}

std::optional<QPixmap> UpdaterApp::_load_banner() const {
  const Config& cfg = config();
  std::optional<QImage> image =
      banner::load_banner_image(qt_path(cfg.BANNER_FILE), cfg.BANNER_WIDTH, cfg.BANNER_HEIGHT);
  if (!image) return std::nullopt;
  QPixmap pixmap = QPixmap::fromImage(std::move(*image));
  if (pixmap.isNull()) return std::nullopt;
  return pixmap;
}

void UpdaterApp::on_client_changed() {
  settings.client = mode_var.get().toStdString();
  save_settings(settings);
}

void UpdaterApp::update_ui(std::optional<std::string> text, std::optional<std::int64_t> prog_val,
                           std::optional<std::int64_t> prog_max) {
  port_->update_ui(std::move(text), prog_val, prog_max);
}

void UpdaterApp::start_update() {
  btn_update->setEnabled(false);
  btn_play->setEnabled(false);
  mode_combo->setEnabled(false);
  try {
    // The window keeps no handle to the worker and never waits for it; the
    // port it holds outlives the window if need be.
    std::thread([port = port_, http_options = options_.http] {
      try {
        HttpClient http(http_options);
        update_process(http, *port);
      } catch (const std::exception& failure) {
        // Only a client that cannot be made gets here; the run never began,
        // so this ends it as a failure would.
        port->update_ui(std::string("Error: ") + failure.what());
        port->post_control_change(ControlChange::EnableUpdate);
        port->post_control_change(ControlChange::SelectorReadOnly);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No worker could be started, so no outcome will hand the controls back.
    btn_update->setEnabled(true);
    mode_combo->setEnabled(true);
  }
}

void UpdaterApp::play_game() {
  const LaunchOutcome outcome = launch_game(config().GAME_EXE);
  switch (outcome.kind) {
    case LaunchOutcome::Kind::missing:
      if (options_.error_dialog)
        options_.error_dialog(root, QStringLiteral("Error"), from_utf8(outcome.message));
      break;
    case LaunchOutcome::Kind::started:
      root->close();
      break;
    case LaunchOutcome::Kind::failed:
      // The window stays open and usable; the player may press Play again.
      break;
  }
}

EventDispatcherChoice::EventDispatcherChoice() {
#ifndef _WIN32
  was_set_ = qEnvironmentVariableIsSet("QT_NO_GLIB");
  if (was_set_) previous_ = qgetenv("QT_NO_GLIB");
  qputenv("QT_NO_GLIB", "1");
#endif
}

EventDispatcherChoice::~EventDispatcherChoice() {
#ifndef _WIN32
  if (was_set_)
    qputenv("QT_NO_GLIB", previous_);
  else
    qunsetenv("QT_NO_GLIB");
#endif
}

int run_until_closed(UpdaterApp& app) {
  app.root->show();
  const int status = QApplication::exec();
  if (app.run_in_progress()) {
    // Nothing that the worker could still reach is torn down before the end.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace updater
