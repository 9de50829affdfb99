#include "ui/qt_window_port.hpp"

#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <utility>

namespace updater {

namespace {

int to_int(std::int64_t value) {
  return static_cast<int>(
      std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

QString to_qstring(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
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

QString shown_text(const QComboBox& combo) {
  return combo.currentIndex() >= 0 ? combo.currentText() : combo.placeholderText();
}

void show_error_message_box(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
  // Messages carry paths and texts from the server: never read them as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

QtWindowPort::QtWindowPort(WindowControls controls, ErrorDialog error_dialog)
    : controls_(std::move(controls)), error_dialog_(std::move(error_dialog)), context_(new QObject) {}

QtWindowPort::~QtWindowPort() {
  // The last holder may be a worker that outlived the window; the context
  // must then be deleted by its own thread.
  if (QThread::currentThread() == context_->thread())
    delete context_;
  else
    context_->deleteLater();
}

void QtWindowPort::post(std::function<void()> task) {
  QMetaObject::invokeMethod(context_, HandedOverTask([task = std::move(task)] {
                              // A failing task ends that task only; the event loop goes on.
                              try {
                                task();
                              } catch (...) {
                              }
                            }),
                            Qt::QueuedConnection);
}

void QtWindowPort::answer_on_ui_thread(const std::function<void()>& read) {
  if (QThread::currentThread() == context_->thread()) {
    read();
    return;
  }
  QMetaObject::invokeMethod(context_, HandedOverTask(read), Qt::BlockingQueuedConnection);
}

std::string QtWindowPort::selected_client() {
  std::string name;
  answer_on_ui_thread([&] {
    if (controls_.selector) name = shown_text(*controls_.selector).toStdString();
  });
  return name;
}

std::int64_t QtWindowPort::progress_maximum() {
  std::int64_t maximum = 100;
  answer_on_ui_thread([&] {
    if (controls_.progress) maximum = controls_.progress->maximum();
  });
  return maximum;
}

void QtWindowPort::post_control_change(ControlChange change) {
  post([controls = controls_, change] {
    switch (change) {
      case ControlChange::EnablePlay:
        if (controls.play) controls.play->setEnabled(true);
        break;
      case ControlChange::EnableUpdate:
        if (controls.update) controls.update->setEnabled(true);
        break;
      case ControlChange::SelectorReadOnly:
        // A non-editable combo box is the read-only state: the player picks
        // from the list and cannot type.
        if (controls.selector) controls.selector->setEnabled(true);
        break;
    }
  });
}

void QtWindowPort::post_error_dialog(std::string title, std::string text) {
  post([root = controls_.root, dialog = error_dialog_, title = to_qstring(title), text = to_qstring(text)] {
    if (root && dialog) dialog(root, title, text);
  });
}

void QtWindowPort::post_close_after(std::chrono::milliseconds delay) {
  QObject* context = context_;
  post([context, root = controls_.root, delay] {
    QTimer::singleShot(delay, context, [root] {
      if (root) root->close();
    });
  });
}

void QtWindowPort::post_status(std::string text) {
  post([label = controls_.status, text = to_qstring(text)] {
    if (label) label->setText(text);
  });
}

namespace {

// The bar keeps the value last posted to it, which may lie beyond its range:
// a later maximum shows that value against the new length. QProgressBar
// itself holds only a value inside its range and empties itself when a new
// range excludes it.
constexpr const char* posted_value = "updater_posted_value";

void show_posted_value(QProgressBar& bar) {
  const std::int64_t value = bar.property(posted_value).toLongLong();
  // The bar fills value / maximum of its length, held between empty and full.
  bar.setValue(to_int(std::clamp<std::int64_t>(value, bar.minimum(), bar.maximum())));
}

}  // namespace

void QtWindowPort::post_progress_maximum(std::int64_t maximum) {
  post([bar = controls_.progress, maximum = to_int(maximum)] {
    if (!bar) return;
    bar->setRange(std::min(0, maximum), maximum);
    show_posted_value(*bar);
  });
}

void QtWindowPort::post_progress_value(std::int64_t value) {
  post([bar = controls_.progress, value] {
    if (!bar) return;
    bar->setProperty(posted_value, QVariant::fromValue<qlonglong>(value));
    show_posted_value(*bar);
  });
}

}  // namespace updater
