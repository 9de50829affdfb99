#include "ui/qt/window.hpp"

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
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "ui/qt/banner.hpp"
#include "ui/qt/layouts.hpp"

namespace updater {

namespace {

QString from_utf8(std::string_view text) {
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

QLabel* make_placeholder(QWidget* parent, std::int64_t banner_height) {
  namespace layout = window_layout;
  auto* label = new QLabel(from_utf8(window_text::banner_placeholder), parent);
  label->setAlignment(Qt::AlignCenter);
  label->setAutoFillBackground(true);
  QPalette palette = label->palette();
  palette.setColor(QPalette::Window,
                   QColor(layout::placeholder_grey, layout::placeholder_grey, layout::placeholder_grey));
  label->setPalette(palette);
  const QFontMetrics metrics(label->font());
  const int lines = layout::placeholder_lines(banner_height);
  label->setFixedWidth(layout::placeholder_chars * metrics.averageCharWidth());
  // With no whole line the label keeps the height of its one line of text.
  if (lines > 0)
    label->setFixedHeight(lines * metrics.lineSpacing());
  else
    label->setFixedHeight(label->sizeHint().height());
  return label;
}

}  // namespace

UpdaterApp::UpdaterApp(QWidget* window, UpdaterAppOptions options) : root(window) {
  namespace layout = window_layout;
  const Config& cfg = config();
  root->setAttribute(Qt::WA_DeleteOnClose);
  root->setFixedSize(clamp_to_int(cfg.WINDOW_WIDTH), clamp_to_int(cfg.WINDOW_HEIGHT));

  set_window_icon(*root, qt_path(cfg.ICON_FILE));

  bg_image = _load_banner();

  auto* stack = new StackLayout(root);

  if (bg_image) {
    banner_slot = new QLabel(root);
    banner_slot->setPixmap(*bg_image);
    banner_slot->setFixedSize(bg_image->size());
  } else {
    banner_slot = make_placeholder(root, cfg.BANNER_HEIGHT);
  }
  stack->add(banner_slot, layout::banner_space);

  auto* mode_frame = new QWidget(root);
  auto* mode_row = new QHBoxLayout(mode_frame);
  mode_row->setContentsMargins(0, 0, 0, 0);
  mode_row->setSpacing(0);
  mode_row->addWidget(new QLabel(from_utf8(window_text::client_label), mode_frame), 0, Qt::AlignVCenter);
  mode_combo = new QComboBox(mode_frame);
  mode_combo->setEditable(false);
  mode_var.combo = mode_combo;
  set_width_in_chars(*mode_combo, layout::selector_chars);
  mode_row->addSpacing(layout::selector_side_space);
  mode_row->addWidget(mode_combo, 0, Qt::AlignVCenter);
  mode_row->addSpacing(layout::selector_side_space);
  stack->add(mode_frame, layout::client_row_space);

  auto* status_line = new QLabel(root);
  status_line->setTextFormat(Qt::PlainText);
  status_line->setWordWrap(false);
  status_line->setAlignment(Qt::AlignCenter);
  status_var.label = status_line;
  stack->add(status_line, layout::status_space);

  progress = new QProgressBar(root);
  progress->setOrientation(Qt::Horizontal);
  progress->setTextVisible(false);
  progress->setFixedWidth(layout::progress_length);
  stack->add(progress, layout::progress_space);

  auto* btn_frame = new QWidget(root);
  auto* btn_row = new QHBoxLayout(btn_frame);
  btn_row->setContentsMargins(0, 0, 0, 0);
  btn_row->setSpacing(0);
  btn_update = new QPushButton(from_utf8(window_text::check_for_updates), btn_frame);
  set_width_in_chars(*btn_update, layout::button_chars);
  btn_play = new QPushButton(from_utf8(window_text::play), btn_frame);
  set_width_in_chars(*btn_play, layout::button_chars);
  btn_row->addSpacing(layout::button_side_space);
  btn_row->addWidget(btn_update, 0, Qt::AlignVCenter);
  btn_row->addSpacing(2 * layout::button_side_space);
  btn_row->addWidget(btn_play, 0, Qt::AlignVCenter);
  btn_row->addSpacing(layout::button_side_space);
  stack->add(btn_frame, layout::button_row_space);

  view_ = std::make_unique<QtWindowView>(
      WindowControls{root, mode_combo, status_line, progress, btn_update, btn_play}, options.error_dialog);
  presenter_ = std::make_unique<WindowPresenter>(*view_, std::make_shared<QtUiThread>(),
                                                 engine_update_run(std::move(options.http)));

  QObject::connect(mode_combo, &QComboBox::activated, root, [this](int) { on_client_changed(); });
  QObject::connect(btn_update, &QPushButton::clicked, root, [this] { start_update(); });
  QObject::connect(btn_play, &QPushButton::clicked, root, [this] { play_game(); });
  window_destroyed_ = QObject::connect(root, &QObject::destroyed, [this] { presenter_->window_destroyed(); });
}

UpdaterApp::~UpdaterApp() { QObject::disconnect(window_destroyed_); }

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
  const int index = mode_combo->currentIndex();
  presenter_->on_client_changed(index >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(index))
                                           : std::nullopt);
}

void UpdaterApp::update_ui(std::optional<std::string> text, std::optional<std::int64_t> prog_val,
                           std::optional<std::int64_t> prog_max) {
  presenter_->port().update_ui(std::move(text), prog_val, prog_max);
}

void UpdaterApp::start_update() { presenter_->start_update(); }

void UpdaterApp::play_game() { presenter_->play_game(); }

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
  return app.presenter().end_program(QApplication::exec());
}

}  // namespace updater
