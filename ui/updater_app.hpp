// UpdaterApp, the application class: the main window of one toolkit and the
// WindowPresenter that holds its rules (ui/window_rules.hpp).
//
// The toolkit gives only its Window: it builds the widgets on the toolkit's
// top-level window, offers them as a WindowView for the presenter to drive,
// reaches its event loop through a UiThread, and calls the handlers below
// for the player's events. A Window has these members:
//   - a constructor taking the WindowHandlers first, then its own arguments;
//   - the widgets, named after what they show: root, bg_image, mode_var,
//     mode_combo, status_var, progress, btn_update, btn_play;
//   - WindowView& view(), std::shared_ptr<UiThread> ui_thread() and
//     const HttpClientOptions& http_options();
//   - std::optional<std::size_t> picked_entry(): the selector's entry, or
//     none when none is chosen;
//   - _load_banner(): the banner as the toolkit holds it, or no image;
//   - int show_and_run(): shows the window and runs the event loop until the
//     window is destroyed; the loop's status.
// Everything here runs on the UI thread but update_ui and the port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/settings.hpp"
#include "engine/window_port.hpp"
#include "ui/window_rules.hpp"

namespace updater {

// What the player's events call; each does nothing until the window is
// built and after UpdaterApp is gone.
struct WindowHandlers {
  std::function<void()> on_client_changed;
  std::function<void()> start_update;
  std::function<void()> play_game;
  // The toolkit has destroyed the window.
  std::function<void()> window_destroyed;
};

template <typename Window>
class UpdaterApp {
 public:
  // Builds the window with `window_args` and shows its initial contents;
  // building shows nothing on the screen.
  template <typename... WindowArgs>
  explicit UpdaterApp(WindowArgs&&... window_args)
      : window_(handlers(), std::forward<WindowArgs>(window_args)...) {
    presenter_ = std::make_unique<WindowPresenter>(window_.view(), window_.ui_thread(),
                                                   engine_update_run(window_.http_options()));
  }
  UpdaterApp(const UpdaterApp&) = delete;
  UpdaterApp& operator=(const UpdaterApp&) = delete;

  // The banner for the slot, or no image (the placeholder is shown then).
  auto _load_banner() const { return window_._load_banner(); }

  // The settings record: the client-version name as loaded at start or last
  // selected.
  const Settings& settings() const { return presenter_->settings(); }

  void on_client_changed() { presenter_->on_client_changed(window_.picked_entry()); }
  // Safe from any thread; the changes are posted to the UI thread.
  void update_ui(std::optional<std::string> text = std::nullopt,
                 std::optional<std::int64_t> prog_val = std::nullopt,
                 std::optional<std::int64_t> prog_max = std::nullopt) {
    presenter_->port().update_ui(std::move(text), prog_val, prog_max);
  }
  void start_update() { presenter_->start_update(); }
  void play_game() { presenter_->play_game(); }

  // The operations that the update run reaches the window through.
  WindowPort& port() { return presenter_->port(); }
  // Whether a worker started by this window may still be running.
  bool run_in_progress() const { return presenter_->run_in_progress(); }
  WindowPresenter& presenter() { return *presenter_; }
  Window& window() { return window_; }
  const Window& window() const { return window_; }

 private:
  WindowHandlers handlers() {
    const auto when_built = [this](void (UpdaterApp::*handler)()) {
      return [this, handler] {
        if (presenter_) (this->*handler)();
      };
    };
    return {when_built(&UpdaterApp::on_client_changed), when_built(&UpdaterApp::start_update),
            when_built(&UpdaterApp::play_game), [this] {
              if (presenter_) presenter_->window_destroyed();
            }};
  }

  // Made before the window and gone after it, so that the window's end
  // still reaches it.
  std::unique_ptr<WindowPresenter> presenter_;
  Window window_;

 public:
  // The window's members, which the toolkit's Window holds.
  decltype(Window::root)& root = window_.root;
  decltype(Window::bg_image)& bg_image = window_.bg_image;
  decltype(Window::mode_var)& mode_var = window_.mode_var;
  decltype(Window::mode_combo)& mode_combo = window_.mode_combo;
  decltype(Window::status_var)& status_var = window_.status_var;
  decltype(Window::progress)& progress = window_.progress;
  decltype(Window::btn_update)& btn_update = window_.btn_update;
  decltype(Window::btn_play)& btn_play = window_.btn_play;
};

// Shows the window and runs the event loop until the window is destroyed.
// When a run is still in progress then, the process ends here at once
// (WindowPresenter::end_program); otherwise this returns the loop's status.
template <typename Window>
int run_until_closed(UpdaterApp<Window>& app) {
  return app.presenter().end_program(app.window().show_and_run());
}

}  // namespace updater
