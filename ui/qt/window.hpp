// The main window in Qt: the banner, the client-version selector, the status
// line, the progress bar, "Check for Updates" and "Play". It builds and draws
// the widgets and hands their events to the WindowPresenter, which holds the
// window's rules (ui/window_rules.hpp).
#pragma once

#include <QByteArray>
#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "config/settings.hpp"
#include "engine/http.hpp"
#include "ui/qt/window_view.hpp"
#include "ui/window_rules.hpp"

namespace updater {

struct UpdaterAppOptions {
  // For the HTTP client that each run builds on its worker thread.
  HttpClientOptions http;
  ErrorDialog error_dialog = show_error_message_box;
};

class UpdaterApp {
 public:
  // Builds the window on `window`, a top-level widget made with new: the
  // window is destroyed (deleted) when it closes. Building shows nothing.
  explicit UpdaterApp(QWidget* window, UpdaterAppOptions options = {});
  ~UpdaterApp();
  UpdaterApp(const UpdaterApp&) = delete;
  UpdaterApp& operator=(const UpdaterApp&) = delete;

  // The banner for the slot, or no image (the placeholder is shown then).
  std::optional<QPixmap> _load_banner() const;

  // The settings record: the client-version name as loaded at start or last
  // selected.
  const Settings& settings() const { return presenter_->settings(); }

  void on_client_changed();
  // Safe from any thread; the changes are posted to the UI thread.
  void update_ui(std::optional<std::string> text = std::nullopt,
                 std::optional<std::int64_t> prog_val = std::nullopt,
                 std::optional<std::int64_t> prog_max = std::nullopt);
  void start_update();
  void play_game();

  // The operations that the update run reaches the window through.
  WindowPort& port() { return presenter_->port(); }
  // Whether a worker started by this window may still be running.
  bool run_in_progress() const { return presenter_->run_in_progress(); }
  WindowPresenter& presenter() { return *presenter_; }

  QWidget* root;
  std::optional<QPixmap> bg_image;
  SelectorText mode_var;
  QComboBox* mode_combo = nullptr;
  StatusText status_var;
  QProgressBar* progress = nullptr;
  QPushButton* btn_update = nullptr;
  QPushButton* btn_play = nullptr;

  // The banner slot: the image, or the placeholder.
  QLabel* banner_slot = nullptr;

 private:
  std::unique_ptr<QtWindowView> view_;
  std::unique_ptr<WindowPresenter> presenter_;
  QMetaObject::Connection window_destroyed_;
};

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

// Shows the window and runs the event loop until the window is destroyed.
// When a run is still in progress then, the process ends here without
// waiting for it (the worker may be stuck in a transfer); otherwise this
// returns the loop's status for an ordinary end.
int run_until_closed(UpdaterApp& app);

}  // namespace updater
