// The main window's rules, once for every toolkit: what the window shows at
// start, what each change posted by the update run does to it, which
// controls a run and each of its outcomes leave enabled, the saving of the
// selection, "Play", and the end of the program once the window is gone.
//
// A toolkit supplies two things: a WindowView, the few operations on its
// widgets, and a UiThread, its event loop as any thread reaches it. The
// WindowPresenter decides; the view only carries out. The update run reaches
// the window through the presenter's WindowPort, which posts every change
// through the UiThread. UpdaterApp (ui/updater_app.hpp) holds the presenter
// and one toolkit's window.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/settings.hpp"
#include "engine/http.hpp"
#include "engine/window_port.hpp"

namespace updater {

// --- Texts and figures that every view shows -------------------------------

namespace window_strings {
inline constexpr std::string_view client_label = "Client version:";
inline constexpr std::string_view check_for_updates = "Check for Updates";
inline constexpr std::string_view play = "Play";
inline constexpr std::string_view initial_status = "Select a version and click Check for Updates...";
inline constexpr std::string_view banner_placeholder = "[ Banner not found ]";
}  // namespace window_strings

// The progress bar's maximum from start until a run applies one; also what
// the run reads as the maximum once the window is gone.
inline constexpr int default_progress_maximum = 100;

// How much of the bar a view fills between two values, in parts of this.
inline constexpr int progress_fill_scale = 10000;

// The fill of a bar of range `minimum` to `maximum` that shows `value` and
// `parts` of `step_parts` on from it towards the next value, in parts of
// progress_fill_scale: empty at or below the minimum, full at or above the
// maximum, never beyond the next value.
int progress_fill(int minimum, int maximum, std::int64_t value, std::int64_t parts);

// Spaces and lengths in pixels; widths in average characters and heights in
// lines of the control's own font.
namespace window_layout {
// Above and below each element, from top to bottom.
inline constexpr int banner_space = 5;
inline constexpr int client_row_space = 5;
inline constexpr int status_space = 5;
inline constexpr int progress_space = 5;
inline constexpr int button_row_space = 10;

inline constexpr int selector_chars = 15;
inline constexpr int selector_side_space = 5;  // on its left and on its right
inline constexpr int button_chars = 20;
inline constexpr int button_side_space = 10;  // on each button's left and right
inline constexpr int progress_length = 400;

inline constexpr int placeholder_chars = 60;
inline constexpr int placeholder_grey = 190;  // red, green and blue

// The placeholder's height in lines: the banner's height divided by 20,
// rounded down. 0 means no whole line: the label then takes the natural
// height of its one line of text.
int placeholder_lines(std::int64_t banner_height);
}  // namespace window_layout

enum class Control {
  Update,    // "Check for Updates"
  Play,      // "Play"
  Selector,  // the client-version selector
};

// GAME_NAME, one space, UPDATER_NAME, as written: a view shows no part of it
// as markup.
std::string window_title(const Config& cfg);

// The selector's entries: the names of CLIENT_KEYS in table order.
std::vector<std::string> selector_entries(const Config& cfg);

// --- The status line ------------------------------------------------------------

// How wide `text` is drawn in the status line's font, in the view's pixels.
using TextMeasure = std::function<int(std::string_view text)>;

// What stands where a status line is cut.
inline constexpr std::string_view status_ellipsis = "\u2026";
// The beginning of a cut line keeps this fraction of the room (1/3); the end
// keeps the rest, since a failure names its cause last.
inline constexpr int status_head_share = 3;

// The status line as drawn in `width` pixels. A line that fits is drawn
// whole. A wider one keeps its beginning and its end with the ellipsis
// between them, cut between characters: the beginning gets up to a third of
// the room left beside the ellipsis, the end as much as then fits. Line feeds
// stay: each line is cut on its own. Only the drawing is cut; the status text
// itself stays whole.
std::string elide_status_line(std::string_view text, int width, const TextMeasure& measure);

// --- Focus ----------------------------------------------------------------------

// Where the keyboard focus goes once a run has ended: back to the control
// that had it when the run began, when that is enabled again; otherwise to
// the first enabled button, "Check for Updates" before "Play"; nowhere when
// neither button is enabled.
std::optional<Control> focus_after_run(std::optional<Control> had_focus,
                                       const std::function<bool(Control)>& enabled);

// --- What a toolkit provides -------------------------------------------------

// The toolkit's widgets, changed on the UI thread only.
class WindowView {
 public:
  virtual ~WindowView() = default;

  virtual void set_title(const std::string& title) = 0;
  // The entries in their order, and the name shown: an entry, or a name that
  // the table lacks, which is shown all the same.
  virtual void set_selector(const std::vector<std::string>& entries, const std::string& shown) = 0;
  // Plain text on one line; only a line feed starts another.
  virtual void set_status_text(const std::string& text) = 0;
  virtual void set_progress_range(int minimum, int maximum) = 0;
  // Always within the range last set.
  virtual void set_progress_value(int value) = 0;
  // Draws the bar filled to `fill` parts of progress_fill_scale of its
  // length, on from the value last set towards the next; the range and the
  // value stay as they are set. The next set_progress_range or
  // set_progress_value draws the value again.
  virtual void set_progress_fill(int fill) = 0;
  // A disabled control is greyed and ignores the player. The enabled
  // selector is read-only: the player picks an entry and cannot type.
  virtual void set_enabled(Control control, bool enabled) = 0;
  // The control that has the keyboard focus, or none when the focus lies
  // elsewhere or nowhere.
  virtual std::optional<Control> focused() const = 0;
  // Gives `control`, which is enabled, the keyboard focus; a window that is
  // not active yet gives it once it becomes active.
  virtual void set_focus(Control control) = 0;
  // A modal message box over the window: error icon, the title, the text as
  // plain text, one OK button.
  virtual void show_error_box(const std::string& title, const std::string& text) = 0;
  // Destroys the window; the event loop ends with it. The view reports the
  // destruction through WindowPresenter::window_destroyed.
  virtual void close() = 0;
};

// The toolkit's event loop as any thread reaches it. A worker holds it until
// its run ends, so it may outlive the window.
class UiThread {
 public:
  virtual ~UiThread() = default;

  // Queues `task` for the UI thread. Safe from any thread, the UI thread
  // included; never runs the task at once. Tasks run in posting order.
  virtual void post(std::function<void()> task) = 0;
  // As post, and the task then waits `delay` more before it runs.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // Runs `read` on the UI thread and waits for it; on the UI thread itself
  // it runs at once.
  virtual void run_and_wait(const std::function<void()>& read) = 0;
};

// --- The rules -----------------------------------------------------------------

// What the worker of one press of "Check for Updates" runs.
using UpdateRun = std::function<void(WindowPort& window)>;

// The product's run: an HTTP client made on the worker, then update_process.
// A client that cannot be made ends the run as a failure would.
UpdateRun engine_update_run(HttpClientOptions http);

// The window's rules. Built and called on the UI thread only; the WindowPort
// that it hands out is the one part that any thread may use, and it may
// outlive both the presenter and the window.
class WindowPresenter {
 public:
  // Loads the settings (the first start creates the settings file) and shows
  // the initial contents on `view`, whose widgets exist already. `run` is
  // what each press of "Check for Updates" starts on a worker.
  WindowPresenter(WindowView& view, std::shared_ptr<UiThread> ui_thread, UpdateRun run);
  ~WindowPresenter();
  WindowPresenter(const WindowPresenter&) = delete;
  WindowPresenter& operator=(const WindowPresenter&) = delete;

  // The selection event: `picked` is the entry that the player picked, or
  // nothing when the toolkit names none. Stores the name shown in the
  // settings and rewrites the settings file, also for the entry already
  // shown.
  void on_client_changed(std::optional<std::size_t> picked);
  // "Check for Updates": locks the controls and starts one worker.
  void start_update();
  // "Play": starts the game and closes the window, or shows why not.
  void play_game();
  // The toolkit has destroyed the window. From now on nothing reaches the
  // view: posted changes do nothing and the run's reads answer as for no
  // window, an empty name and the default maximum.
  void window_destroyed();
  // Called once the event loop has ended with the window. While a run is
  // still in progress the process ends here at once with
  // `event_loop_status`: without waiting for the worker (it may be stuck in
  // a transfer), without tearing down anything that it could still reach,
  // and without the libraries' own clean-up, which may wait for the
  // worker's requests. Otherwise returns the status for an ordinary end.
  int end_program(int event_loop_status) const;

  // The operations that the update run reaches the window through; safe
  // from any thread. A worker holds them for as long as its run lasts.
  WindowPort& port();
  // Whether a worker started here may still be running.
  bool run_in_progress() const;

  const Settings& settings() const { return settings_; }
  // What the window answers the run: the name that the selector shows, and
  // the bar's maximum, the last one applied or the default.
  const std::string& selected_client() const { return selected_; }
  std::int64_t progress_maximum() const { return maximum_; }

 private:
  class Port;

  void apply_status(const std::string& text);
  void apply_progress_maximum(std::int64_t maximum);
  void apply_progress_value(std::int64_t value);
  void apply_step_progress(std::int64_t parts);
  void apply_control_change(ControlChange change);
  void show_posted_value();
  void set_enabled(Control control, bool enabled);
  bool is_enabled(Control control) const;
  void restore_focus();

  WindowView& view_;
  UpdateRun run_;
  Settings settings_;
  std::vector<std::string> entries_;
  std::string selected_;
  // The bar keeps the value last posted to it, which may lie beyond its
  // range: a later maximum shows that value against the new length.
  int minimum_ = 0;
  int maximum_ = default_progress_maximum;
  std::int64_t posted_value_ = 0;
  // As last set on the view: "Check for Updates", "Play", the selector.
  bool enabled_[3] = {false, false, false};
  // The control that had the focus when the last run began.
  std::optional<Control> had_focus_;
  // Shared with every worker.
  std::shared_ptr<Port> port_;
};

}  // namespace updater
