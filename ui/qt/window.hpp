// The main window in Qt: the banner, the client-version selector, the status
// line, the progress bar, "Check for Updates" and "Play". It builds and draws
// the widgets and hands their events to UpdaterApp (ui/updater_app.hpp),
// whose WindowPresenter holds the window's rules (ui/window_rules.hpp).
#pragma once

#include <QByteArray>
#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "config/settings.hpp"
#include "engine/http.hpp"
#include "ui/qt/window_view.hpp"
#include "ui/updater_app.hpp"
#include "ui/window_rules.hpp"

namespace updater {

struct UpdaterAppOptions {
  // For the HTTP client that each run builds on its worker thread.
  HttpClientOptions http;
  ErrorDialog error_dialog = show_error_message_box;
};

// The main window in Qt, the Window of UpdaterApp<QtWindow>
// (ui/updater_app.hpp).
class QtWindow {
 public:
  // Builds the window on `window`, a top-level widget made with new: the
  // window is destroyed (deleted) when it closes. Building shows nothing.
  QtWindow(WindowHandlers handlers, QWidget* window, UpdaterAppOptions options = {});
  ~QtWindow();
  QtWindow(const QtWindow&) = delete;
  QtWindow& operator=(const QtWindow&) = delete;

  // The banner for the slot, or no image (the placeholder is shown then).
  std::optional<QPixmap> _load_banner() const;

  WindowView& view() { return *view_; }
  std::shared_ptr<UiThread> ui_thread() const { return ui_thread_; }
  const HttpClientOptions& http_options() const { return options_.http; }
  std::optional<std::size_t> picked_entry() const;
  int show_and_run();

  QWidget* root;
  std::optional<QPixmap> bg_image;
  SelectorText mode_var;
  QComboBox* mode_combo = nullptr;
  StatusText status_var;
  StepProgressBar* progress = nullptr;
  QPushButton* btn_update = nullptr;
  QPushButton* btn_play = nullptr;

  // The banner slot: the image, or the placeholder.
  QLabel* banner_slot = nullptr;

 private:
  UpdaterAppOptions options_;
  std::unique_ptr<QtWindowView> view_;
  std::shared_ptr<QtUiThread> ui_thread_;
  // The widgets' events; cut when this goes, should the widgets stay.
  std::vector<QMetaObject::Connection> events_;
};

using QtUpdaterApp = UpdaterApp<QtWindow>;

// Held while the QApplication is constructed. On POSIX systems the UI thread
// then runs on Qt's own event dispatcher instead of glib's, which wakes the
// thread with a system call for every posted task (a run posts two per
// manifest entry). The environment is as it was once this ends, so that the
// game started by "Play" inherits the updater's environment unchanged.
class EventDispatcherChoice {
 public:
  EventDispatcherChoice();
  ~EventDispatcherChoice();
  EventDispatcherChoice(const EventDispatcherChoice&) = delete;
  EventDispatcherChoice& operator=(const EventDispatcherChoice&) = delete;

 private:
  bool was_set_ = false;
  QByteArray previous_;
};

}  // namespace updater
