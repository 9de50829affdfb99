// The window's side of WindowPort: every posting becomes a task queued to the
// UI thread, and the two reads are answered there.
//
// The update run may outlive the window (the player closes it during a
// transfer), so the port never refers to the window itself: it holds guarded
// pointers to the controls it changes and a context object of its own, which
// stays alive for as long as any worker holds the port. A task whose control
// is gone does nothing, and a read whose control is gone answers as the
// window did at start.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/window_port.hpp"

namespace updater {

// Shows a modal error message box; a seam so that tests can see the dialog
// without a nested event loop waiting for a click.
using ErrorDialog = std::function<void(QWidget* parent, const QString& title, const QString& text)>;

// The text that the selector shows: its entry, or with no entry chosen yet
// the name it was given at start (a saved name that the table lacks).
QString shown_text(const QComboBox& combo);

// The modal message box: error icon, the title, the text, one OK button.
void show_error_message_box(QWidget* parent, const QString& title, const QString& text);

struct WindowControls {
  QPointer<QWidget> root;
  QPointer<QComboBox> selector;
  QPointer<QLabel> status;
  QPointer<QProgressBar> progress;
  QPointer<QPushButton> update;
  QPointer<QPushButton> play;
};

class QtWindowPort final : public WindowPort {
 public:
  // Built on the UI thread.
  QtWindowPort(WindowControls controls, ErrorDialog error_dialog);
  ~QtWindowPort() override;
  QtWindowPort(const QtWindowPort&) = delete;
  QtWindowPort& operator=(const QtWindowPort&) = delete;

  std::string selected_client() override;
  std::int64_t progress_maximum() override;

  void post_control_change(ControlChange change) override;
  void post_error_dialog(std::string title, std::string text) override;
  void post_close_after(std::chrono::milliseconds delay) override;

 protected:
  void post_status(std::string text) override;
  void post_progress_maximum(std::int64_t maximum) override;
  void post_progress_value(std::int64_t value) override;

 private:
  void post(std::function<void()> task);
  // Runs `read` on the UI thread and waits for its answer; called from the
  // UI thread itself it runs at once.
  void answer_on_ui_thread(const std::function<void()>& read);

  WindowControls controls_;
  ErrorDialog error_dialog_;
  QObject* context_;  // lives on the UI thread
};

}  // namespace updater
