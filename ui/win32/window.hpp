// The main window on Win32: user32 and common controls 6, the system's
// message font, the same elements and layout as every other front-end. It
// builds and draws the controls and hands their events to UpdaterApp
// (ui/updater_app.hpp), whose WindowPresenter holds the window's rules
// (ui/window_rules.hpp).
//
// The update run posts through a Win32UiThread: each task travels as the
// lParam of a message_task message to the main window, owned by the
// message; the window proc takes it over and runs it. Once the window is
// gone a task is freed, not run.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "engine/http.hpp"
#include "ui/banner_scale.hpp"
#include "ui/updater_app.hpp"
#include "ui/window_rules.hpp"

namespace updater::win32 {

// The controls' IDs, stable for test drivers and accessibility tools.
enum ControlId : int {
  BannerId = 101,       // the picture, or the placeholder
  ClientLabelId = 102,  // "Client version:"
  SelectorId = 103,     // the client-version drop-down list
  StatusId = 104,       // the status line
  ProgressId = 105,     // the progress bar
  UpdateId = 106,       // "Check for Updates"
  PlayId = 107,         // "Play"
};

// A posted task: lParam is a std::function<void()>* that the receiver owns.
inline constexpr UINT message_task = WM_APP + 1;

// Shows a modal message box; a seam so that tests can see the dialog
// without a nested loop waiting for a click.
using ErrorDialog = std::function<void(HWND owner, const std::wstring& title, const std::wstring& text)>;

// MessageBoxW with the error icon and one OK button, modal to `owner`.
void show_error_message_box(HWND owner, const std::wstring& title, const std::wstring& text);

// The UI thread's queue as any thread reaches it. Built on the UI thread;
// a worker may hold it after the window is gone.
class Win32UiThread final : public UiThread {
 public:
  Win32UiThread();
  ~Win32UiThread() override;
  Win32UiThread(const Win32UiThread&) = delete;
  Win32UiThread& operator=(const Win32UiThread&) = delete;

  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void run_and_wait(const std::function<void()>& read) override;

  // UI thread: tasks go to `window` from now on.
  void attach(HWND window);
  // UI thread, while `window` is being destroyed: no task reaches it any
  // more; the tasks waiting for it and the pending delays are freed.
  void detach(HWND window);
  // UI thread: the window proc's part.
  void run_posted(LPARAM task);
  void fire_timer(HWND window, UINT_PTR id);

 private:
  DWORD thread_id_;
  std::atomic<HWND> target_{nullptr};
  // UI thread only.
  std::map<UINT_PTR, std::function<void()>> timers_;
  UINT_PTR next_timer_ = 1;
};

struct UpdaterAppOptions {
  // For the HTTP client that each run builds on its worker thread.
  HttpClientOptions http;
  ErrorDialog error_dialog = show_error_message_box;
  // The module whose resources the packaged build reads; null: this program.
  HMODULE resources = nullptr;
};

// Text bound to a control: the selector's shown name, the status line.
class ControlText {
 public:
  HWND control = nullptr;
  std::string get() const;
};

// The main window on Win32, the Window of UpdaterApp<Win32Window>
// (ui/updater_app.hpp).
class Win32Window {
 public:
  // Registers the window class (once), builds the window and its controls.
  // Building shows nothing.
  explicit Win32Window(WindowHandlers handlers, UpdaterAppOptions options = {});
  // Destroys the window if it still stands.
  ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // The banner for the slot, or no image (the placeholder is shown then).
  std::optional<banner::Pixels> _load_banner() const;

  WindowView& view();
  const HttpClientOptions& http_options() const { return options_.http; }
  std::optional<std::size_t> picked_entry() const;
  int show_and_run();

  // Whether the window still stands.
  bool alive() const { return root != nullptr; }
  // The queue that the update run posts through.
  const std::shared_ptr<Win32UiThread>& ui_thread() const { return ui_thread_; }
  // What the status line draws: its text, or the beginning and the end of a
  // text wider than the window.
  const std::wstring& status_shown() const { return status_shown_; }
  // The icon set from ICON_FILE, or null when the default stands.
  HICON icon() const { return icon_big_; }

  HWND root = nullptr;
  std::optional<banner::Pixels> bg_image;
  ControlText mode_var;
  HWND mode_combo = nullptr;
  ControlText status_var;
  HWND progress = nullptr;
  HWND btn_update = nullptr;
  HWND btn_play = nullptr;

  HWND banner_slot = nullptr;
  HWND client_label = nullptr;
  HWND status_line = nullptr;
  // The status line's tooltip: the whole text while the line shows only a part of it.
  HWND status_tip = nullptr;

 private:
  class View;
  friend class View;

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void create_controls();
  void apply_dpi(UINT dpi);
  void make_banner_bitmap();
  void layout();
  void draw_banner(const DRAWITEMSTRUCT& item) const;
  void draw_status(const DRAWITEMSTRUCT& item) const;
  void destroyed();

  WindowHandlers handlers_;
  UpdaterAppOptions options_;
  HMODULE module_;
  UINT dpi_ = 96;
  HFONT font_ = nullptr;
  HBRUSH placeholder_brush_ = nullptr;
  HICON icon_big_ = nullptr;
  HICON icon_small_ = nullptr;
  HBITMAP banner_bitmap_ = nullptr;
  int banner_width_ = 0;  // as drawn, in device pixels
  int banner_height_ = 0;
  bool pick_pending_ = false;
  // What the status line draws: its whole text, or its beginning and its end
  // with an ellipsis between them when that is wider than the window.
  std::wstring status_shown_;
  // The control that gets the focus as the window becomes active.
  HWND focus_ = nullptr;
  std::shared_ptr<Win32UiThread> ui_thread_;
  std::unique_ptr<View> view_;
};

using UpdaterApp = updater::UpdaterApp<Win32Window>;

}  // namespace updater::win32
