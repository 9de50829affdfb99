#include "ui/qt/window_view.hpp"

#include <QFontMetrics>
#include <QMessageBox>
#include <QMetaObject>
#include <QRect>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <string_view>
#include <utility>

namespace updater {

namespace {

QString from_utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A task on its way to the UI thread through the toolkit's event queue. The
// queue hands it over under the toolkit's own lock, which a thread checker
// cannot see unless the toolkit was built for it; the task therefore passes
// through an atomic pointer, stored with release as the queue takes it and
// loaded with acquire where it runs, so that the hand-over shows as what it
// is: everything the poster did before posting happens before the task. Once
// run, the task is stored back with release: whichever thread destroys it
// (after a blocking call, the poster) sees all that the task did.
class HandedOverTask {
 public:
  explicit HandedOverTask(std::function<void()> task) { pass_on(new std::function<void()>(std::move(task))); }
  HandedOverTask(HandedOverTask&& other) noexcept {
    pass_on(other.task_.exchange(nullptr, std::memory_order_acquire));
  }
  HandedOverTask(const HandedOverTask&) = delete;
  HandedOverTask& operator=(const HandedOverTask&) = delete;
  HandedOverTask& operator=(HandedOverTask&&) = delete;
  ~HandedOverTask() { delete task_.load(std::memory_order_acquire); }

  void operator()() {
    std::function<void()>* task = task_.load(std::memory_order_acquire);
    if (task == nullptr) return;
    (*task)();
    pass_on(task);
  }

 private:
  void pass_on(std::function<void()>* task) { task_.store(task, std::memory_order_release); }

  std::atomic<std::function<void()>*> task_{nullptr};
};

}  // namespace

void show_error_message_box(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
  // Messages carry paths and texts from the server: never read them as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

QString shown_text(const QComboBox& combo) {
  return combo.currentIndex() >= 0 ? combo.currentText() : combo.placeholderText();
}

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

StatusLine::StatusLine(QWidget* window) : QLabel(window) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setAlignment(Qt::AlignCenter);
}

void StatusLine::set_whole_text(const QString& text) {
  whole_ = text;
  setText(text);
  const QWidget* window = parentWidget();
  // A run posts a status for every file: one that fits costs no more than
  // the label's own size.
  if (!window || sizeHint().width() <= window->width()) {
    setToolTip(QString());
    return;
  }
  const QFontMetrics metrics(font());
  const auto measure = [&](std::string_view part) {
    const QString line = QString::fromUtf8(part.data(), static_cast<qsizetype>(part.size()));
    return metrics.boundingRect(QRect(0, 0, 1 << 24, 1 << 16), Qt::AlignLeft, line).width();
  };
  // The label's own size adds its margins and whatever its text layout
  // rounds up: the room shrinks by what the drawn line still overshoots.
  const std::string whole = text.toStdString();
  int room = window->width();
  for (int attempt = 0; attempt < 3; ++attempt) {
    setText(from_utf8(elide_status_line(whole, room, measure)));
    const int over = sizeHint().width() - window->width();
    if (over <= 0) break;
    room -= over;
  }
  // The whole text, where only a part of it shows.
  setToolTip(text);
}

QString StatusText::get() const { return label->whole_text(); }

void StatusText::set(const QString& text) const { label->set_whole_text(text); }

QtWindowView::QtWindowView(WindowControls controls, ErrorDialog error_dialog)
    : controls_(std::move(controls)), error_dialog_(std::move(error_dialog)) {}

void QtWindowView::set_title(const std::string& title) {
  // Qt reads "[*]" in a title as the place of the modified mark and drops
  // it; a doubled one stands for the text itself.
  if (controls_.root)
    controls_.root->setWindowTitle(from_utf8(title).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
}

void QtWindowView::set_selector(const std::vector<std::string>& entries, const std::string& shown) {
  if (!controls_.selector) return;
  controls_.selector->clear();
  for (const std::string& entry : entries) controls_.selector->addItem(from_utf8(entry));
  SelectorText{controls_.selector}.set(from_utf8(shown));
}

void QtWindowView::set_status_text(const std::string& text) {
  if (controls_.status) controls_.status->set_whole_text(from_utf8(text));
}

void StepProgressBar::set_fill(std::optional<int> fill) {
  if (fill == fill_) return;
  fill_ = fill;
  update();
}

void StepProgressBar::paintEvent(QPaintEvent* event) {
  if (!fill_) {
    QProgressBar::paintEvent(event);
    return;
  }
  // The style draws the bar as for a value of its own range: the fill.
  QStylePainter painter(this);
  QStyleOptionProgressBar option;
  initStyleOption(&option);
  option.minimum = 0;
  option.maximum = progress_fill_scale;
  option.progress = *fill_;
  painter.drawControl(QStyle::CE_ProgressBar, option);
}

void QtWindowView::set_progress_range(int minimum, int maximum) {
  if (!controls_.progress) return;
  controls_.progress->set_fill(std::nullopt);
  controls_.progress->setRange(minimum, maximum);
}

void QtWindowView::set_progress_value(int value) {
  if (!controls_.progress) return;
  controls_.progress->set_fill(std::nullopt);
  controls_.progress->setValue(value);
}

void QtWindowView::set_progress_fill(int fill) {
  if (controls_.progress) controls_.progress->set_fill(fill);
}

QWidget* QtWindowView::widget(Control control) const {
  switch (control) {
    case Control::Update:
      return controls_.update;
    case Control::Play:
      return controls_.play;
    case Control::Selector:
      return controls_.selector;
  }
  return nullptr;
}

void QtWindowView::set_enabled(Control control, bool enabled) {
  // A non-editable combo box, enabled, is the selector's read-only state:
  // the player picks from the list and cannot type.
  if (QWidget* shown = widget(control)) shown->setEnabled(enabled);
}

std::optional<Control> QtWindowView::focused() const {
  // The window's focus widget, also while another window is active.
  const QWidget* focus = controls_.root ? controls_.root->focusWidget() : nullptr;
  if (!focus) return std::nullopt;
  for (const Control control : {Control::Update, Control::Play, Control::Selector}) {
    if (focus == widget(control)) return control;
  }
  return std::nullopt;
}

void QtWindowView::set_focus(Control control) {
  // A window that is not active yet gives it on activation.
  if (QWidget* shown = widget(control)) shown->setFocus(Qt::OtherFocusReason);
}

void QtWindowView::show_error_box(const std::string& title, const std::string& text) {
  if (controls_.root && error_dialog_) error_dialog_(controls_.root, from_utf8(title), from_utf8(text));
}

void QtWindowView::close() {
  if (controls_.root) controls_.root->close();
}

QtUiThread::QtUiThread() : context_(new QObject) {}

QtUiThread::~QtUiThread() {
  // The last holder may be a worker that outlived the window; the context
  // must then be deleted by its own thread.
  if (QThread::currentThread() == context_->thread())
    delete context_;
  else
    context_->deleteLater();
}

void QtUiThread::post(std::function<void()> task) {
  QMetaObject::invokeMethod(context_, HandedOverTask(std::move(task)), Qt::QueuedConnection);
}

void QtUiThread::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  QObject* context = context_;
  post([context, delay, task = std::move(task)] { QTimer::singleShot(delay, context, task); });
}

void QtUiThread::run_and_wait(const std::function<void()>& read) {
  if (QThread::currentThread() == context_->thread()) {
    read();
    return;
  }
  QMetaObject::invokeMethod(context_, HandedOverTask(read), Qt::BlockingQueuedConnection);
}

}  // namespace updater
