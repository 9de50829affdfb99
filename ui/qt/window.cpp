#include "ui/qt/window.hpp"

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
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
  auto* label = new QLabel(from_utf8(window_strings::banner_placeholder), parent);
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

QtWindow::QtWindow(WindowHandlers handlers, QWidget* window, UpdaterAppOptions options)
    : root(window), options_(std::move(options)), ui_thread_(std::make_shared<QtUiThread>()) {
  namespace layout = window_layout;
  const Config& cfg = config();
  root->setAttribute(Qt::WA_DeleteOnClose);
  root->setFixedSize(clamp_to_int(cfg.WINDOW_WIDTH), clamp_to_int(cfg.WINDOW_HEIGHT));

  set_window_icon(*root, qt_path(cfg.ICON_FILE));

  bg_image = _load_banner();

  RuleLayout* stack = make_stack(root);

  if (bg_image) {
    banner_slot = new QLabel(root);
    banner_slot->setPixmap(*bg_image);
    banner_slot->setFixedSize(bg_image->size());
  } else {
    banner_slot = make_placeholder(root, cfg.BANNER_HEIGHT);
  }
  stack->add(banner_slot, layout::banner_space);

  auto* mode_frame = new QWidget(root);
  auto* client_label = new QLabel(from_utf8(window_strings::client_label), mode_frame);
  mode_combo = new QComboBox(mode_frame);
  mode_combo->setEditable(false);
  mode_var.combo = mode_combo;
  set_width_in_chars(*mode_combo, layout::selector_chars);
  make_client_row(mode_frame, client_label, mode_combo);
  stack->add(mode_frame, layout::client_row_space);

  auto* status_line = new StatusLine(root);
  status_var.label = status_line;
  stack->add(status_line, layout::status_space);

  progress = new StepProgressBar(root);
  progress->setOrientation(Qt::Horizontal);
  progress->setTextVisible(false);
  progress->setFixedWidth(layout::progress_length);
  stack->add(progress, layout::progress_space);

  auto* btn_frame = new QWidget(root);
  btn_update = new QPushButton(from_utf8(window_strings::check_for_updates), btn_frame);
  set_width_in_chars(*btn_update, layout::button_chars);
  btn_play = new QPushButton(from_utf8(window_strings::play), btn_frame);
  set_width_in_chars(*btn_play, layout::button_chars);
  // Return and keypad Enter press the button with the focus, as Space does;
  // outside a dialog only an auto-default button takes them.
  btn_update->setAutoDefault(true);
  btn_play->setAutoDefault(true);
  make_button_row(btn_frame, btn_update, btn_play);
  stack->add(btn_frame, layout::button_row_space);

  view_ = std::make_unique<QtWindowView>(
      WindowControls{root, mode_combo, status_line, progress, btn_update, btn_play}, options_.error_dialog);

  events_.push_back(
      QObject::connect(mode_combo, &QComboBox::activated, root,
                       [on_client_changed = handlers.on_client_changed](int) { on_client_changed(); }));
  events_.push_back(QObject::connect(btn_update, &QPushButton::clicked, root, handlers.start_update));
  events_.push_back(QObject::connect(btn_play, &QPushButton::clicked, root, handlers.play_game));
  events_.push_back(QObject::connect(root, &QObject::destroyed, handlers.window_destroyed));
}

QtWindow::~QtWindow() {
  for (const QMetaObject::Connection& event : events_) QObject::disconnect(event);
}

std::optional<QPixmap> QtWindow::_load_banner() const {
  const Config& cfg = config();
  std::optional<QImage> image =
      banner::load_banner_image(qt_path(cfg.BANNER_FILE), cfg.BANNER_WIDTH, cfg.BANNER_HEIGHT);
  if (!image) return std::nullopt;
  QPixmap pixmap = QPixmap::fromImage(std::move(*image));
  if (pixmap.isNull()) return std::nullopt;
  return pixmap;
}

std::optional<std::size_t> QtWindow::picked_entry() const {
  const int index = mode_combo->currentIndex();
  return index >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(index)) : std::nullopt;
}

int QtWindow::show_and_run() {
  root->show();
  return QApplication::exec();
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

}  // namespace updater
