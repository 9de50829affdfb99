// The main window's rules without a toolkit: what the window shows at start,
// the selection and the settings file, the posting rules of update_ui, the
// control states of a run and of each outcome (whole runs against a real
// server on 127.0.0.1), "Play", the delayed close, a port that outlives its
// window, the end of the program during a run, and the stacked layout.
#include "ui/window_rules.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/settings.hpp"
#include "engine/digest.hpp"
#include "engine/update_run.hpp"
#include "tests/recording_view.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/window_test_support.hpp"
#include "ui/stack_layout.hpp"
#include "ui/updater_app.hpp"

namespace updater {
namespace {

using namespace std::chrono_literals;

const std::string up_to_date = "Client 'Zelth.Main' is up to date! Ready to play.";
const std::string initial_status = "Select a version and click Check for Updates...";

using States = test::ControlStates;

HttpClientOptions test_http() {
  HttpClientOptions options;
  options.timeouts = {5s, 5s, 5s, 5s};
  return options;
}

// A development configuration in a fresh folder, serving a client folder
// from a real server, and the window's rules on a recording view.
class WindowRules : public ::testing::Test {
 protected:
  WindowRules() : scope_(base_config()) {}

  ~WindowRules() override {
    // Every run must have ended: a worker may not outlive the test.
    if (presenter_) {
      EXPECT_TRUE(ui_->run_until([&] { return !presenter_->run_in_progress(); }));
    }
  }

  Config base_config() const { return test::window_test_config(server_, keys_, dir_.path()); }

  // Installs `change` applied to the test's configuration.
  void reconfigure(const std::function<void(Config&)>& change) {
    install_configuration(test::window_test_config(server_, keys_, dir_.path(), change));
  }

  // A fresh view and event loop, and the rules shown on them. Without a run
  // of its own each press runs the engine against the test's server.
  WindowPresenter& build(UpdateRun run = {}) {
    if (presenter_) {
      EXPECT_TRUE(ui_->run_until([&] { return !presenter_->run_in_progress(); }));
    }
    presenter_.reset();
    view_ = std::make_unique<test::RecordingView>();
    ui_ = std::make_shared<test::ManualUiThread>();
    presenter_ =
        std::make_unique<WindowPresenter>(*view_, ui_, run ? std::move(run) : engine_update_run(test_http()));
    return *presenter_;
  }

  void publish_manifest(const std::string& text, bool good_signature = true) {
    test::publish_manifest(server_, keys_, text, good_signature);
  }

  void publish_game() { test::publish_game(server_, keys_); }

  void make_game_exe() const {
    std::filesystem::create_directories(std::filesystem::path(config().GAME_EXE).parent_path());
    std::ofstream(config().GAME_EXE) << "game";
  }

  // Presses "Check for Updates" and turns the loop until the run has ended.
  void run_update() {
    presenter_->start_update();
    ASSERT_TRUE(ui_->run_until([&] { return !presenter_->run_in_progress(); }));
  }

  States states() const {
    return {view_->is_enabled(Control::Update), view_->is_enabled(Control::Play),
            view_->is_enabled(Control::Selector)};
  }

  test::TempDir dir_;
  test::TestServer server_;
  test::TestKeyPair keys_;
  test::ConfigScope scope_;
  std::unique_ptr<test::RecordingView> view_;
  std::shared_ptr<test::ManualUiThread> ui_;
  std::unique_ptr<WindowPresenter> presenter_;
};

// --- The window at start ----------------------------------------------------

TEST_F(WindowRules, initial_contents_are_shown_once_and_in_order) {
  ASSERT_FALSE(std::filesystem::exists(config().SETTINGS_FILE));
  WindowPresenter& presenter = build();
  EXPECT_EQ(view_->events, (std::vector<std::string>{
                               "title: Orvanel Updater",
                               "selector: Zelth.Main, Borva.Main, Borva.Test showing Zelth.Main",
                               "status: " + initial_status,
                               "range: 0..100",
                               "value: 0",
                               "enable update",
                               "disable play",  // no game executable yet
                               "enable selector",
                           }));
  EXPECT_TRUE(std::filesystem::exists(config().SETTINGS_FILE)) << "the first start creates it";
  EXPECT_EQ(presenter.port().selected_client(), "Zelth.Main");
  EXPECT_EQ(presenter.port().progress_maximum(), 100);
  EXPECT_FALSE(presenter.run_in_progress());
}

TEST_F(WindowRules, play_is_enabled_at_start_when_any_entry_stands_at_the_game_path) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } rows[] = {
      {"file",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directories(p.parent_path()), std::ofstream(p) << "x";
       }},
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }},
      {"link_to_nothing",
       [this](const std::filesystem::path& p) {
         std::filesystem::create_directories(p.parent_path());
         std::filesystem::create_symlink(dir_.file("nowhere"), p);
       }},
  };
  for (const auto& row : rows) {
    const std::filesystem::path exe(config().GAME_EXE);
    std::filesystem::remove_all(exe);
    row.make(exe);
    build();
    EXPECT_EQ(states(), (States{true, true, true})) << row.name;
  }
}

TEST(PlaceholderLines, are_the_banner_height_divided_by_20_rounded_down) {
  const struct {
    std::int64_t banner_height;
    int lines;  // 0: the natural height of one line of text
  } rows[] = {{140, 7}, {150, 7}, {159, 7}, {160, 8}, {20, 1}, {19, 0}, {10, 0}, {0, 0}};
  for (const auto& row : rows) {
    EXPECT_EQ(window_layout::placeholder_lines(row.banner_height), row.lines) << row.banner_height;
  }
}

TEST(StackPlacement, centres_narrows_by_cutting_both_sides_and_leaves_the_rest_empty) {
  const std::vector<StackSlot> elements = {{{100, 20}, 5}, {{600, 30}, 5}, {{451, 10}, 10}, {{0, 0}, 3}};
  const std::vector<StackPlace> placed = place_stacked(450, 0, elements);
  ASSERT_EQ(placed.size(), 4u);
  EXPECT_EQ(placed[0], (StackPlace{175, 5, 100, 20}));
  EXPECT_EQ(placed[1], (StackPlace{-75, 35, 600, 30})) << "the middle 450 pixels show";
  EXPECT_EQ(placed[2], (StackPlace{-1, 80, 451, 10}));
  EXPECT_EQ(placed[3], (StackPlace{225, 103, 0, 0}));
}

TEST(RowPlacement, the_client_row_has_the_label_then_the_selector_with_5_pixels_each_side) {
  const struct {
    const char* name;
    StackSize label, selector;
    int dpi;
    ClientRow row;
  } rows[] = {
      {"a taller selector", {90, 13}, {120, 21}, 96, {{220, 21}, {0, 4, 90, 13}, {95, 0, 120, 21}}},
      {"a taller label", {90, 30}, {120, 21}, 96, {{220, 30}, {0, 0, 90, 30}, {95, 4, 120, 21}}},
      {"at 144 dots per inch", {135, 20}, {180, 32}, 144, {{331, 32}, {0, 6, 135, 20}, {143, 0, 180, 32}}},
  };
  for (const auto& row : rows) {
    const ClientRow placed = place_client_row(row.label, row.selector, row.dpi);
    EXPECT_EQ(placed.size, row.row.size) << row.name;
    EXPECT_EQ(placed.label, row.row.label) << row.name;
    EXPECT_EQ(placed.selector, row.row.selector) << row.name;
  }
}

TEST(RowPlacement, the_button_row_has_10_pixels_each_side_of_each_button_so_20_between) {
  const struct {
    const char* name;
    StackSize update, play;
    int dpi;
    ButtonRow row;
  } rows[] = {
      {"two alike", {140, 23}, {140, 23}, 96, {{320, 23}, {10, 0, 140, 23}, {170, 0, 140, 23}}},
      {"a lower one centred", {140, 23}, {100, 17}, 96, {{280, 23}, {10, 0, 140, 23}, {170, 3, 100, 17}}},
      {"at 120 dots per inch", {175, 29}, {175, 29}, 120, {{402, 29}, {13, 0, 175, 29}, {214, 0, 175, 29}}},
  };
  for (const auto& row : rows) {
    const ButtonRow placed = place_button_row(row.update, row.play, row.dpi);
    EXPECT_EQ(placed.size, row.row.size) << row.name;
    EXPECT_EQ(placed.update, row.row.update) << row.name;
    EXPECT_EQ(placed.play, row.row.play) << row.name;
  }
}

TEST(ScaleToDpi, rounds_to_the_nearest_pixel) {
  const struct {
    int pixels, dpi, scaled;
  } rows[] = {{5, 96, 5}, {5, 144, 8}, {10, 120, 13}, {5, 120, 6}, {1, 144, 2}, {0, 192, 0}, {-5, 144, -8}};
  for (const auto& row : rows)
    EXPECT_EQ(scale_to_dpi(row.pixels, row.dpi), row.scaled) << row.pixels << " at " << row.dpi;
}

// --- The status line ----------------------------------------------------------

// One pixel for each character, the ellipsis included.
int one_per_character(std::string_view text) {
  int width = 0;
  for (const char byte : text) width += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return width;
}

TEST(StatusElision, a_line_wider_than_the_room_keeps_a_third_for_its_beginning_and_the_rest_for_its_end) {
  const std::string error =
      "Error: Request to https://example.test:443/aaaaaaaaaaaaaaaa/manifest.json failed: Connection refused";
  const struct {
    const char* name;
    std::string text;
    int width;
    std::string shown;
  } rows[] = {
      {"fits", "Error: short", 12, "Error: short"},
      {"fits_with_room_to_spare", "Error: short", 200, "Error: short"},
      // 30 pixels: 29 beside the ellipsis, 9 of them for the beginning.
      {"cut", error, 30, "Error: Re\u2026: Connection refused"},
      {"cut_narrower", error, 10, "Err\u2026efused"},
      // Characters beyond ASCII are cut whole, never within their bytes.
      {"cut_between_characters", "Sæbø Sæbø Sæbø Sæbø", 10, "Sæb\u2026ø Sæbø"},
      {"each_line_on_its_own", "Error: first line that is too long\nshort\n" + error, 20,
       "Error:\u2026t is too long\nshort\nError:\u2026ction refused"},
      {"room_for_the_ellipsis_alone", error, 1, "\u2026"},
      {"no_room_at_all", error, 0, "\u2026"},
      {"empty", "", 0, ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(elide_status_line(row.text, row.width, one_per_character), row.shown) << row.name;
  }
}

TEST(StatusElision, with_any_widths_the_cut_line_fits_and_shows_both_ends) {
  // Narrow, wide and middling characters, and an ellipsis of its own width;
  // a pair drawn together is one pixel narrower than apart, as kerning
  // makes it, so that only the whole drawn line is measured.
  const auto measure = [](std::string_view text) {
    int width = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
      width += c == 'i' || c == ':'                    ? 2
               : c == 'W' || c == 'm'                  ? 9
               : static_cast<unsigned char>(c) >= 0x80 ? 5
                                                       : 6;
      if (c == 'A' && i + 1 < text.size() && text[i + 1] == 'V') width -= 1;
    }
    return width;
  };
  const std::string text =
      "Security error: manifest.json: signature verification failed for AVAV WWW mmm iii — the cause";
  const int whole = measure(text);
  for (int width = measure("\u2026"); width < whole; ++width) {
    const std::string shown = elide_status_line(text, width, measure);
    ASSERT_LE(measure(shown), width) << width;
    const std::size_t cut = shown.find("\u2026");
    ASSERT_NE(cut, std::string::npos) << width;
    const std::string head = shown.substr(0, cut);
    const std::string tail = shown.substr(cut + std::string("\u2026").size());
    EXPECT_TRUE(text.starts_with(head)) << width;
    EXPECT_TRUE(text.ends_with(tail)) << width;
    EXPECT_LE(measure(head), (width - measure("\u2026")) / 3) << width;
    // The end takes every character that still fits.
    if (head.size() + tail.size() < text.size()) {
      const std::size_t from = text.size() - tail.size();
      std::size_t longer = from - 1;
      while (longer > 0 && (static_cast<unsigned char>(text[longer]) & 0xC0) == 0x80) --longer;
      if (longer >= head.size()) {
        EXPECT_GT(measure(head + "\u2026" + text.substr(longer)), width) << width;
      }
    }
  }
  EXPECT_EQ(elide_status_line(text, whole, measure), text);
}

// --- Focus --------------------------------------------------------------------

TEST(FocusAfterRun, goes_back_where_it_was_or_to_the_first_enabled_button) {
  using C = Control;
  const struct {
    const char* name;
    std::optional<Control> had;
    bool update, play, selector;
    std::optional<Control> goes_to;
  } rows[] = {
      {"update_again", C::Update, true, true, true, C::Update},
      {"play_again", C::Play, true, true, true, C::Play},
      {"selector_again", C::Selector, true, false, true, C::Selector},
      {"play_stays_disabled", C::Play, true, false, true, C::Update},
      {"nowhere_before", std::nullopt, true, true, true, C::Update},
      {"only_play", C::Selector, false, true, false, C::Play},
      {"nothing_enabled", C::Update, false, false, false, std::nullopt},
      {"only_the_selector_is_no_button", std::nullopt, false, false, true, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto enabled = [&](Control c) {
      return c == C::Update ? row.update : c == C::Play ? row.play : row.selector;
    };
    EXPECT_EQ(focus_after_run(row.had, enabled), row.goes_to) << row.name;
  }
}

TEST_F(WindowRules, check_for_updates_has_the_focus_at_start_and_each_outcome_gives_it_back_once) {
  const auto posting = [](std::vector<ControlChange> changes) -> UpdateRun {
    return [changes](WindowPort& window) {
      for (const ControlChange change : changes) window.post_control_change(change);
    };
  };
  const UpdateRun success =
      posting({ControlChange::EnablePlay, ControlChange::EnableUpdate, ControlChange::EnableSelector});
  const UpdateRun failure = posting({ControlChange::EnableUpdate, ControlChange::EnableSelector});
  const UpdateRun restart = posting({});
  const struct {
    const char* name;
    bool game_exe;
    std::optional<Control> had;
    UpdateRun run;
    std::vector<Control> given;
  } rows[] = {
      {"success_from_update", false, Control::Update, success, {Control::Update}},
      {"success_from_play", true, Control::Play, success, {Control::Play}},
      {"failure_from_play", true, Control::Play, failure, {Control::Update}},
      {"failure_from_selector", false, Control::Selector, failure, {Control::Selector}},
      {"success_from_nowhere", false, std::nullopt, success, {Control::Update}},
      {"restart", true, Control::Update, restart, {}},
  };
  for (const auto& row : rows) {
    std::filesystem::remove_all(config().GAME_EXE);
    if (row.game_exe) make_game_exe();
    build(row.run);
    EXPECT_EQ(view_->focus_given, std::vector<Control>{Control::Update}) << row.name;
    if (row.had)
      view_->set_focus(*row.had);
    else
      view_->focus.reset();
    view_->focus_given.clear();
    run_update();
    ui_->run_pending();
    EXPECT_EQ(view_->focus_given, row.given) << row.name << ": once, after every change of the outcome";
    EXPECT_EQ(view_->focus, row.given.empty() ? std::nullopt : std::optional<Control>(row.given.back()))
        << row.name;
  }
}

// --- The selector and the settings file -------------------------------------

TEST_F(WindowRules, the_selector_lists_the_table_and_shows_the_saved_name) {
  save_settings({"Borva.Test"});
  WindowPresenter& presenter = build();
  EXPECT_EQ(view_->entries, (std::vector<std::string>{"Zelth.Main", "Borva.Main", "Borva.Test"}));
  EXPECT_EQ(view_->shown, "Borva.Test");
  EXPECT_EQ(presenter.settings().client, "Borva.Test");
  EXPECT_EQ(presenter.port().selected_client(), "Borva.Test");
}

TEST_F(WindowRules, an_empty_table_leaves_the_selector_empty_showing_the_default_client) {
  reconfigure([](Config& c) {
    c.CLIENT_KEYS.clear();
    c.DEFAULT_CLIENT = "Nowhere.Main";
  });
  WindowPresenter& presenter = build();
  EXPECT_TRUE(view_->entries.empty());
  EXPECT_EQ(view_->shown, "Nowhere.Main");
  EXPECT_EQ(presenter.port().selected_client(), "Nowhere.Main");
}

TEST_F(WindowRules, every_selection_rewrites_the_settings_file) {
  WindowPresenter& presenter = build();
  const std::filesystem::path file(config().SETTINGS_FILE);
  const struct {
    const char* name;
    std::optional<std::size_t> picked;
    const char* saved;
  } rows[] = {{"another_entry", 1, "Borva.Main"},
              {"the_entry_already_shown", 1, "Borva.Main"},
              {"the_first", 0, "Zelth.Main"},
              // The toolkit names no entry: the name shown is saved again.
              {"no_entry_named", std::nullopt, "Zelth.Main"}};
  for (const auto& row : rows) {
    std::filesystem::remove(file);
    presenter.on_client_changed(row.picked);
    EXPECT_TRUE(std::filesystem::exists(file)) << row.name;
    EXPECT_EQ(load_settings().client, row.saved) << row.name;
    EXPECT_EQ(presenter.settings().client, row.saved) << row.name;
    EXPECT_EQ(presenter.port().selected_client(), row.saved) << row.name;
  }
}

// --- update_ui ---------------------------------------------------------------

TEST_F(WindowRules, update_ui_posts_each_change_by_its_rules) {
  struct Call {
    std::optional<std::string> text;
    std::optional<std::int64_t> value, maximum;
  };
  const struct {
    const char* name;
    std::vector<Call> calls;
    std::string status;
    int maximum, value;
  } rows[] = {
      {"empty_text_leaves_the_status",
       {{"First...", 3, 10}, {"", std::nullopt, std::nullopt}},
       "First...",
       10,
       3},
      {"zero_maximum_leaves_the_maximum",
       {{std::nullopt, 4, 10}, {std::nullopt, 2, 0}},
       initial_status,
       10,
       2},
      {"zero_value_empties_the_bar",
       {{std::nullopt, 7, 10}, {std::nullopt, 0, std::nullopt}},
       initial_status,
       10,
       0},
      {"maximum_5_value_0", {{std::nullopt, 0, 5}}, initial_status, 5, 0},
      // Applied the other way round, 150 would be held at the old maximum of 100.
      {"maximum_before_value", {{std::nullopt, 150, 200}}, initial_status, 200, 150},
      {"value_beyond_the_maximum_fills_the_bar", {{std::nullopt, 50, 20}}, initial_status, 20, 20},
      // The bar holds the value posted, not the part of it that shows.
      {"a_smaller_maximum_later_keeps_the_bar_full",
       {{std::nullopt, 80, std::nullopt}, {std::nullopt, std::nullopt, 40}},
       initial_status,
       40,
       40},
      {"a_larger_maximum_later_shows_the_value_posted",
       {{std::nullopt, 150, std::nullopt}, {std::nullopt, std::nullopt, 300}},
       initial_status,
       300,
       150},
      {"markup_stays_text", {{"<b>bold</b> & co", std::nullopt, std::nullopt}}, "<b>bold</b> & co", 100, 0},
      {"nothing_given", {{std::nullopt, std::nullopt, std::nullopt}}, initial_status, 100, 0},
  };
  for (const auto& row : rows) {
    WindowPresenter& presenter = build();
    const std::size_t shown_at_start = view_->events.size();
    for (const Call& call : row.calls) presenter.port().update_ui(call.text, call.value, call.maximum);
    EXPECT_EQ(view_->events.size(), shown_at_start) << row.name << ": posting never applies at once";
    ui_->run_pending();
    EXPECT_EQ(view_->status, row.status) << row.name;
    EXPECT_EQ(view_->maximum, row.maximum) << row.name;
    EXPECT_EQ(view_->value, row.value) << row.name;
    EXPECT_EQ(presenter.port().progress_maximum(), row.maximum) << row.name;
  }
}

// --- The bar between two steps ---------------------------------------------

TEST(ProgressFill, is_the_value_and_the_part_of_the_step_after_it_as_a_share_of_the_bar) {
  struct Row {
    const char* name;
    int minimum, maximum;
    std::int64_t value, parts;
    int fill;
  };
  constexpr int full = progress_fill_scale;
  const Row rows[] = {
      {"empty", 0, 4, 0, 0, 0},
      {"half_of_the_first_of_four", 0, 4, 0, step_parts / 2, full / 8},
      {"the_whole_first_step", 0, 4, 0, step_parts, full / 4},
      {"a_part_beyond_the_step_stops_at_the_next_value", 0, 4, 0, 5 * step_parts, full / 4},
      {"a_negative_part_is_none", 0, 4, 1, -3, full / 4},
      {"half_of_the_last", 0, 4, 3, step_parts / 2, full * 7 / 8},
      {"a_value_at_the_maximum_is_full", 0, 4, 4, step_parts / 2, full},
      {"a_value_beyond_the_maximum_is_full", 0, 4, 9, 0, full},
      {"a_value_below_the_minimum_starts_there", 0, 4, -2, step_parts / 2, full / 8},
      {"a_negative_range", -10, 0, -5, step_parts / 2, full * 55 / 100},
      {"an_empty_range_is_full", 0, 0, 0, 0, full},
      {"one_step_in_a_million", 0, 1'000'000, 999'999, step_parts / 2, full - 1},
      {"the_widest_range", std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 0, step_parts,
       full / 2},
  };
  for (const Row& row : rows)
    EXPECT_EQ(progress_fill(row.minimum, row.maximum, row.value, row.parts), row.fill) << row.name;
}

TEST_F(WindowRules, the_part_of_a_step_draws_between_two_values_until_the_next_value_is_posted) {
  WindowPresenter& presenter = build();
  presenter.port().update_ui(std::nullopt, 0, 4);
  presenter.port().update_ui("Downloading (2/4): big.bin", 1);
  presenter.port().post_step_progress(step_parts / 2);
  ui_->run_pending();
  EXPECT_EQ(view_->fill, progress_fill_scale * 3 / 8);
  EXPECT_EQ(view_->value, 1) << "the value stays as posted";
  EXPECT_EQ(view_->maximum, 4);
  EXPECT_EQ(presenter.port().progress_maximum(), 4);

  presenter.port().update_ui("Downloading (3/4): next.bin", 2);
  ui_->run_pending();
  EXPECT_EQ(view_->fill, std::nullopt) << "the next value draws as posted";
  EXPECT_EQ(view_->value, 2);

  // A part that arrives once the bar is full has nowhere to go.
  presenter.port().update_ui(up_to_date, 4);
  const std::size_t before = view_->events.size();
  presenter.port().post_step_progress(step_parts / 2);
  ui_->run_pending();
  EXPECT_EQ(view_->events.size(), before + 2);
  EXPECT_EQ(view_->fill, std::nullopt);
}

TEST_F(WindowRules, a_failing_change_ends_that_change_only) {
  WindowPresenter& presenter = build();
  view_->status_fails = true;
  presenter.port().update_ui("Checking: a.txt", 4, 8);
  presenter.port().post_control_change(ControlChange::EnablePlay);
  EXPECT_NO_THROW(ui_->run_pending());
  EXPECT_EQ(view_->status, initial_status);
  EXPECT_EQ(view_->maximum, 8);
  EXPECT_EQ(view_->value, 4);
  EXPECT_TRUE(view_->is_enabled(Control::Play));
}

// --- A run and its outcomes ----------------------------------------------------

TEST_F(WindowRules, a_press_locks_every_control_at_once_and_never_unlocks_them_itself) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ran{false};
  WindowPresenter& presenter = build([released, &ran](WindowPort&) {
    ran = true;
    released.wait();
  });
  make_game_exe();
  const std::size_t before = view_->events.size();
  presenter.start_update();
  EXPECT_TRUE(presenter.run_in_progress()) << "the worker holds the port from the press on";
  EXPECT_EQ(std::vector<std::string>(view_->events.begin() + static_cast<std::ptrdiff_t>(before),
                                     view_->events.end()),
            (std::vector<std::string>{"disable update", "disable play", "disable selector"}));
  release.set_value();
  ASSERT_TRUE(ui_->run_until([&] { return !presenter.run_in_progress(); }));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(states(), (States{false, false, false})) << "a run that posts no outcome hands nothing back";
}

TEST_F(WindowRules, the_run_reads_the_name_shown_at_the_press_and_the_maximum_last_applied) {
  std::string name;
  std::int64_t maximum = 0;
  std::atomic<bool> done{false};
  WindowPresenter& presenter = build([&](WindowPort& window) {
    name = window.selected_client();
    window.update_ui(std::nullopt, 0, 7);
    maximum = window.progress_maximum();
    done = true;
  });
  presenter.on_client_changed(1);
  presenter.start_update();
  ASSERT_TRUE(ui_->run_until([&] { return done.load(); }));
  EXPECT_EQ(name, "Borva.Main");
  EXPECT_EQ(maximum, 7) << "the read is answered after the changes posted before it";
}

TEST_F(WindowRules, each_outcome_leaves_its_controls) {
  const std::string refusal =
      "manifest.json: signature verification failed - refusing to use it. The server may be compromised, or "
      "the signing keys are out of sync.";
  const auto restarting = [](WindowPort& window) {
    HttpClient http(test_http());
    update_process(http, window,
                   [](HttpClient&, WindowPort&, const std::string&) { return SelfUpdateReport::Launched; });
  };
  const struct {
    const char* name;
    std::function<void()> publish;
    bool game_exe;
    UpdateRun run;
    std::string status;
    States after;
    std::vector<std::string> error_boxes;
    std::vector<std::chrono::milliseconds> delays;
  } rows[] = {
      // Play is enabled although the game executable is missing.
      {"success", [&] { publish_game(); }, false, {}, up_to_date, {true, true, true}, {}, {}},
      {"security",
       [&] {
         publish_manifest(ordered_json{{"a.txt", {{"hash", get_md5_bytes("a")}}}}.dump(), false);
       },
       true,
       {},
       "Security error: " + refusal,
       {true, false, true},
       {"Update blocked | " + refusal},
       {}},
      {"failure",
       [&] { publish_manifest("[1, 2]"); },
       true,
       {},
       "Error: The manifest is not a JSON object but an array",
       {true, false, true},
       {},
       {}},
      {"restart",
       [&] { publish_game(); },
       true,
       restarting,
       "Launcher update found - restarting...",
       {false, false, false},
       {},
       {300ms}},
  };
  for (const auto& row : rows) {
    std::filesystem::remove_all(config().GAME_EXE);
    if (row.game_exe) make_game_exe();
    row.publish();
    build(row.run);
    EXPECT_EQ(states().play, row.game_exe) << row.name;
    run_update();
    EXPECT_EQ(view_->status, row.status) << row.name;
    EXPECT_EQ(states(), row.after) << row.name;
    EXPECT_EQ(view_->error_boxes(), row.error_boxes) << row.name;
    EXPECT_EQ(ui_->delays(), row.delays) << row.name;
    EXPECT_FALSE(view_->closed) << row.name << ": only a delay closes the window";
    ui_->run_delayed();
    EXPECT_EQ(view_->closed, !row.delays.empty()) << row.name;
  }
}

TEST_F(WindowRules, a_successful_run_fills_the_bar_and_play_then_reports_a_missing_game) {
  publish_game();
  build();
  run_update();
  EXPECT_EQ(view_->maximum, 2);
  EXPECT_EQ(view_->value, 2);
  EXPECT_EQ(dir_.read("data/b.bin"), "content of data/b.bin");
  presenter_->play_game();
  EXPECT_EQ(view_->error_boxes(),
            (std::vector<std::string>{"Error | Game executable not found:\n" + config().GAME_EXE}));
  EXPECT_FALSE(view_->closed) << "the window stays open";
  EXPECT_EQ(states(), (States{true, true, true}));
}

// --- Play ---------------------------------------------------------------------

TEST_F(WindowRules, play_closes_the_window_once_the_game_has_started_and_a_failed_start_keeps_it) {
  const std::filesystem::path before = std::filesystem::current_path();
  const std::filesystem::path exe(config().GAME_EXE);
  const std::filesystem::path marker = dir_.file("game-started");
  const struct {
    const char* name;
    std::function<void()> make;
    bool closes;
    std::vector<std::string> error_boxes;
  } rows[] = {
      {"a_program_starts",
       [&] {
         std::filesystem::create_directories(exe.parent_path());
         std::ofstream(exe) << "#!/bin/sh\npwd > '" << marker.string() << "'\n";
         std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
       },
       true,
       {}},
      {"a_folder_cannot_start", [&] { std::filesystem::create_directories(exe); }, false, {}},
      // An entry all the same: it enabled Play at start, so it is handed on
      // to the start, which fails, rather than reported missing.
      {"a_link_to_nothing_cannot_start",
       [&] {
         std::filesystem::create_directories(exe.parent_path());
         std::filesystem::create_symlink(dir_.file("nowhere"), exe);
       },
       false,
       {}},
      {"nothing_is_there", [] {}, false, {"Error | Game executable not found:\n" + exe.string()}},
  };
  for (const auto& row : rows) {
    std::filesystem::remove_all(exe);
    row.make();
    WindowPresenter& presenter = build();
    const States at_start = states();
    presenter.play_game();
    EXPECT_EQ(view_->closed, row.closes) << row.name;
    EXPECT_EQ(view_->error_boxes(), row.error_boxes) << row.name;
    // A start that failed says so in the status line, with the system's
    // reason after the path; a missing game has its dialog instead.
    const bool start_failed = !row.closes && row.error_boxes.empty();
    const std::string failure_prefix = "Error: Could not start " + exe.string() + ": ";
    if (start_failed) {
      EXPECT_TRUE(view_->status.starts_with(failure_prefix)) << row.name << ": " << view_->status;
      EXPECT_GT(view_->status.size(), failure_prefix.size()) << row.name << ": the reason is given";
    } else {
      EXPECT_EQ(view_->status, initial_status) << row.name;
    }
    if (row.closes) {
      const auto give_up = std::chrono::steady_clock::now() + 1min;
      while (!(std::filesystem::exists(marker) && std::filesystem::file_size(marker) > 0)) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the game never ran";
        std::this_thread::sleep_for(5ms);
      }
      std::ifstream in(marker);
      std::string started_in;
      std::getline(in, started_in);
      EXPECT_EQ(std::filesystem::path(started_in), exe.parent_path()) << "the game starts in its own folder";
    } else {
      EXPECT_EQ(states(), at_start) << row.name << ": the window stays usable";
    }
    std::filesystem::current_path(before);
  }
}

// --- The delayed close, and a port outliving its window ----------------------

TEST_F(WindowRules, the_delayed_close_waits_for_its_delay) {
  WindowPresenter& presenter = build();
  presenter.port().post_close_after(300ms);
  ui_->run_pending();
  EXPECT_FALSE(view_->closed) << "posting never runs the task at once";
  EXPECT_EQ(ui_->delays(), (std::vector<std::chrono::milliseconds>{300ms}));
  ui_->run_delayed();
  EXPECT_TRUE(view_->closed);
}

TEST_F(WindowRules, a_port_outliving_its_window_answers_and_posts_harmlessly) {
  const struct {
    const char* name;
    std::function<void()> end;
  } rows[] = {
      {"the_window_is_destroyed", [&] { presenter_->window_destroyed(); }},
      // The rules go before the window that they drove.
      {"the_rules_go", [&] { presenter_.reset(); }},
      {"both_go",
       [&] {
         presenter_->window_destroyed();
         presenter_.reset();
       }},
  };
  for (const auto& row : rows) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::string name = "unset";
    std::int64_t maximum = 0;
    std::atomic<bool> done{false};
    WindowPresenter& presenter = build([&, released](WindowPort& port) {
      released.wait();
      port.update_ui("After the end...", 1, 2);
      port.post_control_change(ControlChange::EnablePlay);
      port.post_error_dialog("Update blocked", "gone");
      port.post_close_after(0ms);
      name = port.selected_client();
      maximum = port.progress_maximum();
      done = true;
    });
    presenter.port().update_ui(std::nullopt, 3, 7);
    ui_->run_pending();
    presenter.start_update();
    row.end();
    const std::vector<std::string> shown = view_->events;
    release.set_value();
    ASSERT_TRUE(ui_->run_until([&] { return done.load(); })) << row.name;
    ui_->run_delayed();
    EXPECT_EQ(name, "") << row.name;
    EXPECT_EQ(maximum, 100) << row.name;
    EXPECT_EQ(view_->events, shown) << row.name << ": nothing reaches the view once the window is gone";
  }
}

// --- UpdaterApp over a toolkit's window ------------------------------------------

// A toolkit's window cut down to what UpdaterApp asks of one: the recording
// view, a loop that the test turns, and the handlers that the player's events
// would call, which the test calls in their place.
struct BareWindow {
  BareWindow(WindowHandlers given, std::shared_ptr<test::ManualUiThread> ui)
      : handlers(std::move(given)), loop(std::move(ui)) {}
  // As a toolkit reports the end of its window.
  ~BareWindow() { handlers.window_destroyed(); }
  BareWindow(const BareWindow&) = delete;
  BareWindow& operator=(const BareWindow&) = delete;

  WindowView& view() { return recording; }
  std::shared_ptr<UiThread> ui_thread() const { return loop; }
  const HttpClientOptions& http_options() const { return http; }
  std::optional<std::size_t> picked_entry() const { return picked; }
  std::optional<std::string> _load_banner() const { return std::nullopt; }
  int show_and_run() {
    recording.events.push_back("shown");
    return 5;
  }

  WindowHandlers handlers;
  std::shared_ptr<test::ManualUiThread> loop;
  HttpClientOptions http = test_http();
  std::optional<std::size_t> picked;
  test::RecordingView recording;
  // What UpdaterApp names after the widgets.
  std::string root, mode_var, mode_combo, status_var, progress, btn_update, btn_play;
  std::optional<std::string> bg_image;
};

TEST_F(WindowRules, updater_app_hands_the_window_events_to_the_rules_and_ends_with_the_loop) {
  auto loop = std::make_shared<test::ManualUiThread>();
  auto app = std::make_unique<UpdaterApp<BareWindow>>(loop);
  BareWindow& window = app->window();
  EXPECT_EQ(window.recording.title, "Orvanel Updater") << "built with the initial contents";
  EXPECT_EQ(&app->btn_update, &window.btn_update) << "the members are the window's own";

  window.picked = 2;
  window.handlers.on_client_changed();
  EXPECT_EQ(app->settings().client, "Borva.Test");
  EXPECT_EQ(load_settings().client, "Borva.Test");
  window.picked = std::nullopt;
  window.handlers.on_client_changed();
  EXPECT_EQ(app->settings().client, "Borva.Test") << "no entry picked: the name shown stays";

  // Nothing is published for this client: the run fails and hands back.
  window.handlers.start_update();
  EXPECT_FALSE(window.recording.is_enabled(Control::Update)) << "locked before the handler returns";
  ASSERT_TRUE(loop->run_until([&] { return !app->run_in_progress(); }));
  EXPECT_TRUE(window.recording.status.starts_with("Error: ")) << window.recording.status;
  EXPECT_EQ((States{window.recording.is_enabled(Control::Update), window.recording.is_enabled(Control::Play),
                    window.recording.is_enabled(Control::Selector)}),
            (States{true, false, true}));

  window.handlers.play_game();
  EXPECT_EQ(window.recording.error_boxes().size(), 1u) << "no game executable";

  app->update_ui("From the app", 4, 8);
  loop->run_pending();
  EXPECT_EQ(window.recording.status, "From the app");
  EXPECT_EQ(app->port().progress_maximum(), 8);

  EXPECT_EQ(run_until_closed(*app), 5) << "no run in progress: the loop's status";
  EXPECT_EQ(window.recording.events.back(), "shown");
  // The window reports its end while the rules still stand.
  app.reset();
}

// --- The end of the program ----------------------------------------------------

TEST_F(WindowRules, without_a_run_the_program_ends_with_the_event_loop_status) {
  WindowPresenter& presenter = build();
  EXPECT_EQ(presenter.end_program(0), 0);
  EXPECT_EQ(presenter.end_program(3), 3);
}

using WindowRulesDeathTest = WindowRules;

TEST_F(WindowRulesDeathTest, closing_the_window_during_a_run_ends_the_program_at_once) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The run never ends: a program that waited for it would never end.
        std::promise<void> never;
        std::shared_future<void> held = never.get_future().share();
        WindowPresenter& presenter = build([held](WindowPort&) { held.wait(); });
        presenter.start_update();
        presenter.end_program(3);
        std::abort();
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace updater
