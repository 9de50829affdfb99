// The window's Qt side: its widgets as the WindowView that the presenter
// drives, and Qt's event loop as the UiThread that the update run posts
// through. Qt decides nothing here; the rules are in ui/window_rules.hpp.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/window_rules.hpp"

namespace updater {

// Shows a modal error message box; a seam so that tests can see the dialog
// without a nested event loop waiting for a click.
using ErrorDialog = std::function<void(QWidget* parent, const QString& title, const QString& text)>;

// The modal message box: error icon, the title, the text, one OK button.
void show_error_message_box(QWidget* parent, const QString& title, const QString& text);

// The text that the selector shows: its entry, or with no entry chosen yet
// the name it was given at start (a saved name that the table lacks).
QString shown_text(const QComboBox& combo);

// Text bound to the selector: the text that it shows. A saved name that the
// table lacks is shown as well, though it is no entry of the list.
class SelectorText {
 public:
  QComboBox* combo = nullptr;
  QString get() const;
  void set(const QString& text) const;
};

// The status line: a label that holds the whole status text and draws as
// much of it as the window's width takes, its beginning and its end with an
// ellipsis between them when it is wider (elide_status_line). The whole text
// is then its tooltip.
class StatusLine final : public QLabel {
 public:
  explicit StatusLine(QWidget* window);

  const QString& whole_text() const { return whole_; }
  void set_whole_text(const QString& text);

 private:
  QString whole_;
};

// Text bound to the status line: the whole text, whatever part of it shows.
class StatusText {
 public:
  StatusLine* label = nullptr;
  QString get() const;
  void set(const QString& text) const;
};

// The progress bar, which can draw a fill between two of its values. Its
// range and value stay as they are set, for every reader of the bar; only
// what it draws moves on.
class StepProgressBar final : public QProgressBar {
 public:
  using QProgressBar::QProgressBar;

  // Draws `fill` parts of progress_fill_scale of the bar; nothing: the
  // value as set.
  void set_fill(std::optional<int> fill);
  std::optional<int> fill() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<int> fill_;
};

// The widgets, held through guarded pointers: a change whose widget is gone
// does nothing.
struct WindowControls {
  QPointer<QWidget> root;
  QPointer<QComboBox> selector;
  QPointer<StatusLine> status;
  QPointer<StepProgressBar> progress;
  QPointer<QPushButton> update;
  QPointer<QPushButton> play;
};

class QtWindowView final : public WindowView {
 public:
  QtWindowView(WindowControls controls, ErrorDialog error_dialog);

  void set_title(const std::string& title) override;
  void set_selector(const std::vector<std::string>& entries, const std::string& shown) override;
  void set_status_text(const std::string& text) override;
  void set_progress_range(int minimum, int maximum) override;
  void set_progress_value(int value) override;
  void set_progress_fill(int fill) override;
  void set_enabled(Control control, bool enabled) override;
  std::optional<Control> focused() const override;
  void set_focus(Control control) override;
  void show_error_box(const std::string& title, const std::string& text) override;
  void close() override;

 private:
  QWidget* widget(Control control) const;

  WindowControls controls_;
  ErrorDialog error_dialog_;
};

// Tasks are queued to a context object of its own on the UI thread, which
// stays alive for as long as any worker holds this.
class QtUiThread final : public UiThread {
 public:
  // Built on the UI thread.
  QtUiThread();
  ~QtUiThread() override;
  QtUiThread(const QtUiThread&) = delete;
  QtUiThread& operator=(const QtUiThread&) = delete;

  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void run_and_wait(const std::function<void()>& read) override;

 private:
  QObject* context_;  // lives on the UI thread
};

}  // namespace updater
