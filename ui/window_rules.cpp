#include "ui/window_rules.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/update_run.hpp"
#include "platform/process.hpp"
#include "ui/game_launch.hpp"

namespace updater {

namespace {

// Both toolkits hold the bar's figures in an int.
int to_int(std::int64_t value) {
  return static_cast<int>(
      std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

int progress_fill(int minimum, int maximum, std::int64_t value, std::int64_t parts) {
  if (value <= minimum) value = minimum;
  if (value >= maximum || maximum <= minimum) return progress_fill_scale;
  // Every figure fits in 64 bits: a span below 2^32 steps of step_parts
  // parts, times the scale.
  const std::int64_t span = std::int64_t{maximum} - minimum;
  const std::int64_t reached =
      (value - minimum) * step_parts + std::clamp<std::int64_t>(parts, 0, step_parts);
  return static_cast<int>(reached * progress_fill_scale / (span * step_parts));
}

int window_layout::placeholder_lines(std::int64_t banner_height) {
  // Bounded so that a view may multiply it by a line's height in an int.
  return static_cast<int>(std::clamp<std::int64_t>(banner_height / 20, 0, 1 << 24));
}

std::string window_title(const Config& cfg) { return cfg.GAME_NAME + " " + cfg.UPDATER_NAME; }

std::vector<std::string> selector_entries(const Config& cfg) {
  std::vector<std::string> names;
  names.reserve(cfg.CLIENT_KEYS.size());
  for (const ClientEntry& entry : cfg.CLIENT_KEYS) names.push_back(entry.name);
  return names;
}

namespace {

// The offsets in `line` at which a character begins, and its end: the places
// where it may be cut. A byte that continues a UTF-8 sequence is no such
// place; every other byte is.
std::vector<std::size_t> character_starts(std::string_view line) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(line.size());
  return starts;
}

// The least index in [low, high] for which `fits` holds, given that it holds
// from some index on; `high` when it holds nowhere before.
std::size_t first_fitting(std::size_t low, std::size_t high, const std::function<bool(std::size_t)>& fits) {
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (fits(middle))
      high = middle;
    else
      low = middle + 1;
  }
  return low;
}

std::string elide_one_line(std::string_view line, int width, const TextMeasure& measure) {
  if (measure(line) <= width) return std::string(line);
  const int room = width - measure(status_ellipsis);
  if (room <= 0) return std::string(status_ellipsis);

  const std::vector<std::size_t> starts = character_starts(line);
  const std::size_t last = starts.size() - 1;  // the index of the line's end
  // The longest beginning within its share: the first count of characters
  // that no longer fits, less one.
  const int head_room = room / status_head_share;
  const std::size_t over = first_fitting(
      0, last + 1, [&](std::size_t n) { return n > last || measure(line.substr(0, starts[n])) > head_room; });
  const std::size_t head_end = starts[over == 0 ? 0 : over - 1];
  std::string shown(line.substr(0, head_end));
  shown += status_ellipsis;
  // The longest end that fits beside them, measured together so that what
  // is drawn is what was measured.
  const std::size_t head_chars = over == 0 ? 0 : over - 1;
  const auto with_tail = [&](std::size_t from) { return shown + std::string(line.substr(starts[from])); };
  const std::size_t tail_from =
      first_fitting(head_chars, last, [&](std::size_t from) { return measure(with_tail(from)) <= width; });
  std::string drawn = with_tail(tail_from);
  if (measure(drawn) > width) return std::string(status_ellipsis);
  return drawn;
}

}  // namespace

std::string elide_status_line(std::string_view text, int width, const TextMeasure& measure) {
  std::string shown;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find('\n', begin);
    shown += elide_one_line(
        text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin), width,
        measure);
    if (end == std::string_view::npos) return shown;
    shown += '\n';
    begin = end + 1;
  }
}

std::optional<Control> focus_after_run(std::optional<Control> had_focus,
                                       const std::function<bool(Control)>& enabled) {
  if (had_focus && enabled(*had_focus)) return had_focus;
  for (const Control button : {Control::Update, Control::Play}) {
    if (enabled(button)) return button;
  }
  return std::nullopt;
}

UpdateRun engine_update_run(HttpClientOptions http_options) {
  return [http_options = std::move(http_options)](WindowPort& window) {
    try {
      HttpClient http(http_options);
      update_process(http, window);
    } catch (const std::exception& failure) {
      // Only a client that cannot be made gets here; the run never began,
      // so this ends it as a failure would.
      end_in_failure(window, failure.what());
    }
  };
}

// The window's side of WindowPort: every posting becomes a task for the UI
// thread, and the two reads are answered there.
//
// The run may outlive the window (the player closes it during a transfer)
// and the presenter, so no task refers to either directly: each holds the
// link, which names the presenter only while the window stands. The link is
// read and cleared on the UI thread only.
class WindowPresenter::Port final : public WindowPort {
 public:
  Port(WindowPresenter& presenter, std::shared_ptr<UiThread> ui_thread)
      : ui_thread_(std::move(ui_thread)), link_(std::make_shared<Link>(Link{&presenter})) {}

  void detach() { link_->presenter = nullptr; }

  std::string selected_client() override {
    std::string name;
    ui_thread_->run_and_wait([&] {
      if (link_->presenter) name = link_->presenter->selected_client();
    });
    return name;
  }

  std::int64_t progress_maximum() override {
    std::int64_t maximum = default_progress_maximum;
    ui_thread_->run_and_wait([&] {
      if (link_->presenter) maximum = link_->presenter->progress_maximum();
    });
    return maximum;
  }

  void post_control_change(ControlChange change) override {
    ui_thread_->post(task([change](WindowPresenter& p) { p.apply_control_change(change); }));
  }

  void post_error_dialog(std::string title, std::string text) override {
    ui_thread_->post(task([title = std::move(title), text = std::move(text)](WindowPresenter& p) {
      p.view_.show_error_box(title, text);
    }));
  }

  void post_close_after(std::chrono::milliseconds delay) override {
    ui_thread_->post_after(delay, task([](WindowPresenter& p) { p.view_.close(); }));
  }

  void post_step_progress(std::int64_t parts) override {
    ui_thread_->post(task([parts](WindowPresenter& p) { p.apply_step_progress(parts); }));
  }

  // After every change that the run posted: the run has ended.
  void post_run_ended() {
    ui_thread_->post(task([](WindowPresenter& p) { p.restore_focus(); }));
  }

 protected:
  void post_status(std::string text) override {
    ui_thread_->post(task([text = std::move(text)](WindowPresenter& p) { p.apply_status(text); }));
  }

  void post_progress_maximum(std::int64_t maximum) override {
    ui_thread_->post(task([maximum](WindowPresenter& p) { p.apply_progress_maximum(maximum); }));
  }

  void post_progress_value(std::int64_t value) override {
    ui_thread_->post(task([value](WindowPresenter& p) { p.apply_progress_value(value); }));
  }

 private:
  struct Link {
    WindowPresenter* presenter;
  };

  // A change for the UI thread: it does nothing once the window is gone, and
  // a failing one ends that change only; the event loop goes on.
  template <typename Change>
  std::function<void()> task(Change change) const {
    return [link = link_, change = std::move(change)] {
      try {
        if (link->presenter) change(*link->presenter);
      } catch (...) {
      }
    };
  }

  std::shared_ptr<UiThread> ui_thread_;
  std::shared_ptr<Link> link_;
};

WindowPresenter::WindowPresenter(WindowView& view, std::shared_ptr<UiThread> ui_thread, UpdateRun run)
    : view_(view), run_(std::move(run)) {
  const Config& cfg = config();
  settings_ = load_settings();
  entries_ = selector_entries(cfg);
  selected_ = settings_.client;
  port_ = std::make_shared<Port>(*this, std::move(ui_thread));

  view_.set_title(window_title(cfg));
  view_.set_selector(entries_, selected_);
  view_.set_status_text(std::string(window_strings::initial_status));
  view_.set_progress_range(minimum_, maximum_);
  view_.set_progress_value(0);
  set_enabled(Control::Update, true);
  set_enabled(Control::Play, game_entry_exists(cfg.GAME_EXE));
  set_enabled(Control::Selector, true);
  view_.set_focus(Control::Update);
}

WindowPresenter::~WindowPresenter() { port_->detach(); }

void WindowPresenter::on_client_changed(std::optional<std::size_t> picked) {
  if (picked && *picked < entries_.size()) selected_ = entries_[*picked];
  settings_.client = selected_;
  save_settings(settings_);
}

void WindowPresenter::start_update() {
  // Taken before the press disables the control that holds it.
  had_focus_ = view_.focused();
  set_enabled(Control::Update, false);
  set_enabled(Control::Play, false);
  set_enabled(Control::Selector, false);
  try {
    // The window keeps no handle to the worker and never waits for it; the
    // port that the worker holds outlives the window if need be.
    std::thread([port = port_, run = run_] {
      run(*port);
      port->post_run_ended();
    }).detach();
  } catch (const std::system_error&) {
    // No worker could be started, so no outcome will hand the controls
    // back: they come back as after a failed run.
    hand_back_after_failure(*port_);
    port_->post_run_ended();
  }
}

void WindowPresenter::play_game() {
  const LaunchOutcome outcome = launch_game(config().GAME_EXE);
  switch (outcome.kind) {
    case LaunchOutcome::Kind::Missing:
      view_.show_error_box("Error", outcome.message);
      break;
    case LaunchOutcome::Kind::Started:
      view_.close();
      break;
    case LaunchOutcome::Kind::Failed:
      // The window stays open and usable; the player may press Play again.
      view_.set_status_text(failed_start_text(config().GAME_EXE, outcome.message));
      break;
  }
}

void WindowPresenter::window_destroyed() { port_->detach(); }

int WindowPresenter::end_program(int event_loop_status) const {
  if (run_in_progress()) platform::end_process_now(event_loop_status);
  return event_loop_status;
}

WindowPort& WindowPresenter::port() { return *port_; }

bool WindowPresenter::run_in_progress() const { return port_.use_count() > 1; }

void WindowPresenter::apply_status(const std::string& text) { view_.set_status_text(text); }

void WindowPresenter::apply_progress_maximum(std::int64_t maximum) {
  maximum_ = to_int(maximum);
  minimum_ = std::min(0, maximum_);
  view_.set_progress_range(minimum_, maximum_);
  show_posted_value();
}

void WindowPresenter::apply_progress_value(std::int64_t value) {
  posted_value_ = value;
  show_posted_value();
}

void WindowPresenter::apply_step_progress(std::int64_t parts) {
  // Past the maximum there is no next value to move towards.
  if (posted_value_ >= maximum_) return;
  view_.set_progress_fill(progress_fill(minimum_, maximum_, posted_value_, parts));
}

void WindowPresenter::show_posted_value() {
  // The bar fills value / maximum of its length, held between empty and full.
  view_.set_progress_value(to_int(std::clamp<std::int64_t>(posted_value_, minimum_, maximum_)));
}

void WindowPresenter::apply_control_change(ControlChange change) {
  switch (change) {
    case ControlChange::EnablePlay:
      set_enabled(Control::Play, true);
      break;
    case ControlChange::EnableUpdate:
      set_enabled(Control::Update, true);
      break;
    case ControlChange::EnableSelector:
      set_enabled(Control::Selector, true);
      break;
  }
}

void WindowPresenter::set_enabled(Control control, bool enabled) {
  enabled_[static_cast<int>(control)] = enabled;
  view_.set_enabled(control, enabled);
}

bool WindowPresenter::is_enabled(Control control) const { return enabled_[static_cast<int>(control)]; }

void WindowPresenter::restore_focus() {
  const std::optional<Control> target =
      focus_after_run(had_focus_, [this](Control control) { return is_enabled(control); });
  if (target) view_.set_focus(*target);
}

}  // namespace updater
