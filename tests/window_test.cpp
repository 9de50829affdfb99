// The main window in Qt, offscreen: its look at start, its widgets and their
// layout, real clicks and selection events, the posting of changes through
// Qt's event loop, and whole update runs against a real server on
// 127.0.0.1. The window's rules themselves are tested without a toolkit in
// window_rules_test.cpp.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/settings.hpp"
#include "engine/digest.hpp"
#include "engine/install_record.hpp"
#include "platform/folder_lock.hpp"
#include "platform/system_error.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/window_test_support.hpp"
#include "ui/qt/window.hpp"

namespace updater {
namespace {

const std::string up_to_date = "Client 'Zelth.Main' is up to date! Ready to play.";

// Runs the event loop until `done` holds. The bound only keeps a broken
// build from hanging; nothing here depends on how fast a run is.
bool wait_until(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 60'000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

struct ShownDialog {
  std::string title;
  std::string text;
  bool operator==(const ShownDialog&) const = default;
};

using States = test::ControlStates;

// A development configuration in a fresh folder, serving a client folder
// from a real server, and a window built on it.
class Window : public ::testing::Test {
 protected:
  Window() : scope_(base_config()) {}

  ~Window() override {
    if (app_) {
      // Every run must have ended: a worker may not outlive the test.
      EXPECT_TRUE(wait_until([&] { return !app_->run_in_progress(); }));
      QCoreApplication::processEvents();
    }
    delete window_.data();
    app_.reset();
    QCoreApplication::processEvents();
  }

  Config base_config() const { return test::window_test_config(server_, keys_, dir_.path()); }

  // Installs `change` applied to the test's configuration.
  void reconfigure(const std::function<void(Config&)>& change) {
    install_configuration(test::window_test_config(server_, keys_, dir_.path(), change));
  }

  QtUpdaterApp& build() {
    UpdaterAppOptions options;
    options.http.timeouts = {std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5),
                             std::chrono::seconds(5)};
    options.error_dialog = [this](QWidget*, const QString& title, const QString& text) {
      dialogs_.push_back({title.toStdString(), text.toStdString()});
    };
    window_ = new QWidget;
    app_ = std::make_unique<QtUpdaterApp>(window_.data(), options);
    return *app_;
  }

  void publish_manifest(const std::string& text, bool good_signature = true) {
    test::publish_manifest(server_, keys_, text, good_signature);
  }

  void publish_game() { test::publish_game(server_, keys_); }

  std::size_t manifest_requests() const {
    std::size_t count = 0;
    for (const auto& request : server_.requests())
      count += request.target == test::in_client_folder("manifest.json");
    return count;
  }

  // Presses "Check for Updates" and lets the run end.
  void run_update() {
    app_->btn_update->click();
    ASSERT_TRUE(wait_until([&] { return !app_->run_in_progress(); }));
    QCoreApplication::processEvents();
  }

  States states() const {
    return {app_->btn_update->isEnabled(), app_->btn_play->isEnabled(), app_->mode_combo->isEnabled()};
  }

  std::string status() const { return app_->status_var.get().toStdString(); }

  test::TempDir dir_;
  test::TestServer server_;
  test::TestKeyPair keys_;
  test::ConfigScope scope_;
  QPointer<QWidget> window_;
  std::unique_ptr<QtUpdaterApp> app_;
  std::vector<ShownDialog> dialogs_;
};

// --- The window at start ----------------------------------------------------

TEST_F(Window, has_the_default_title_and_a_fixed_size) {
  QtUpdaterApp& app = build();
  EXPECT_EQ(app.root->windowTitle(), "Orvanel Updater");
  EXPECT_EQ(app.root->size(), QSize(450, 300));
  EXPECT_EQ(app.root->minimumSize(), QSize(450, 300));
  EXPECT_EQ(app.root->maximumSize(), QSize(450, 300));
  EXPECT_FALSE(app.root->isVisible()) << "building the window shows nothing";
  app.root->show();
  app.root->resize(800, 600);
  EXPECT_EQ(app.root->size(), QSize(450, 300));
}

TEST(WindowApplication, leaves_the_environment_as_it_found_it) {
  // The game started by Play inherits the updater's environment.
  EXPECT_FALSE(qEnvironmentVariableIsSet("QT_NO_GLIB"));
}

TEST_F(Window, takes_its_title_and_size_from_the_configuration) {
  reconfigure([](Config& c) {
    c.GAME_NAME = "Zephyr";
    c.UPDATER_NAME = "Launcher";
    c.WINDOW_WIDTH = 520;
    c.WINDOW_HEIGHT = 260;
  });
  QtUpdaterApp& app = build();
  EXPECT_EQ(app.root->windowTitle(), "Zephyr Launcher");
  EXPECT_EQ(app.root->size(), QSize(520, 260));
}

TEST_F(Window, the_title_bar_shows_the_names_as_written) {
  const struct {
    const char* name;
    const char* game;
    const char* updater;
    const char* shown;
  } rows[] = {
      {"plain", "Orvanel", "Updater", "Orvanel Updater"},
      // The toolkit reads "[*]" in a title as the place of a modified mark.
      {"modified_mark", "Orvanel [*]", "Updater", "Orvanel [*] Updater"},
      {"doubled_mark", "A[*][*]", "B", "A[*][*] B"},
  };
  for (const auto& row : rows) {
    reconfigure([&](Config& c) {
      c.GAME_NAME = row.game;
      c.UPDATER_NAME = row.updater;
    });
    QtUpdaterApp& app = build();
    app.root->show();
    ASSERT_NE(app.root->windowHandle(), nullptr) << row.name;
    EXPECT_EQ(app.root->windowHandle()->title().toStdString(), row.shown) << row.name;
    delete window_.data();
    app_.reset();
  }
}

TEST_F(Window, initial_contents) {
  QtUpdaterApp& app = build();
  EXPECT_EQ(status(), "Select a version and click Check for Updates...");
  EXPECT_EQ(app.progress->maximum(), 100);
  EXPECT_EQ(app.progress->value(), 0);
  EXPECT_EQ(app.btn_update->text(), "Check for Updates");
  EXPECT_EQ(app.btn_play->text(), "Play");
  EXPECT_EQ(states(), (States{true, false, true})) << "no game executable yet";
  EXPECT_FALSE(app.mode_combo->isEditable());
  EXPECT_EQ(app.status_var.label->textFormat(), Qt::PlainText);
}

TEST_F(Window, without_a_banner_the_slot_shows_the_placeholder) {
  const struct {
    const char* name;
    std::int64_t banner_height;
    int lines;  // 0: the natural height of one line of text
  } rows[] = {{"default", 140, 7}, {"150", 150, 7}, {"160", 160, 8}, {"below_20", 10, 0}};
  for (const auto& row : rows) {
    reconfigure([&](Config& c) { c.BANNER_HEIGHT = row.banner_height; });
    QtUpdaterApp& app = build();
    EXPECT_FALSE(app.bg_image.has_value()) << row.name;
    QLabel* slot = app.window().banner_slot;
    EXPECT_EQ(slot->text(), "[ Banner not found ]") << row.name;
    EXPECT_TRUE(slot->autoFillBackground()) << row.name;
    EXPECT_EQ(slot->palette().color(QPalette::Window), QColor(190, 190, 190)) << row.name;
    EXPECT_EQ(slot->alignment(), Qt::AlignCenter) << row.name;
    const QFontMetrics metrics(slot->font());
    EXPECT_EQ(slot->width(), 60 * metrics.averageCharWidth()) << row.name;
    if (row.lines > 0)
      EXPECT_EQ(slot->height(), row.lines * metrics.lineSpacing()) << row.name;
    else
      EXPECT_EQ(slot->height(), QLabel("[ Banner not found ]").sizeHint().height()) << row.name;
    delete window_.data();
    app_.reset();
  }
}

TEST_F(Window, a_banner_in_the_working_folder_fills_the_slot) {
  QImage picture(860, 280, QImage::Format_RGB32);
  picture.fill(QColor(20, 60, 120));
  ASSERT_TRUE(picture.save(QString::fromStdString(config().BANNER_FILE), "PNG"));
  QtUpdaterApp& app = build();
  ASSERT_TRUE(app.bg_image.has_value());
  EXPECT_EQ(app.bg_image->size(), QSize(430, 140));
  EXPECT_EQ(app.window().banner_slot->size(), QSize(430, 140));
  EXPECT_EQ(app.window().banner_slot->pixmap().size(), QSize(430, 140));
}

TEST_F(Window, banner_and_icon_are_found_where_the_run_mode_says) {
  // This test program carries the shipped resources inside, as the packaged
  // executable does.
  const std::filesystem::path shipped = std::filesystem::path(UPDATER_SOURCE_DIR) / "resources";
  const test::TempDir working;
  std::filesystem::copy_file(shipped / "banner.png", working.file("banner.png"));
  std::filesystem::copy_file(shipped / "icon.ico", working.file("icon.ico"));
  std::filesystem::copy_file(shipped / "banner.png", dir_.file("banner.png"));

  const struct {
    const char* name;
    RunMode mode;
    std::string working_dir;
    std::string banner_file;
    bool banner;
  } rows[] = {
      {"development_uses_the_working_folder", RunMode::Development, working.path().string(),
       (working.path() / "banner.png").string(), true},
      {"development_ignores_the_program_folder", RunMode::Development, dir_.file("elsewhere").string(),
       (dir_.file("elsewhere") / "banner.png").string(), false},
      {"packaged_uses_its_own_resources", RunMode::Packaged, dir_.file("elsewhere").string(),
       ":/resources/banner.png", true},
  };
  for (const auto& row : rows) {
    Config c = base_config();
    StartContext start;
    start.mode = row.mode;
    start.program_dir = dir_.path().string();
    start.working_dir = row.working_dir;
    start.resource_dir = ":/resources";
    derive_paths(c, start);
    install_configuration(c);
    EXPECT_EQ(config().BANNER_FILE, row.banner_file) << row.name;
    QtUpdaterApp& app = build();
    EXPECT_EQ(app.bg_image.has_value(), row.banner) << row.name;
    if (row.banner) {
      EXPECT_EQ(app.window().banner_slot->size(), QSize(430, 140)) << row.name;
    }
    EXPECT_EQ(!window_->windowIcon().availableSizes().isEmpty(), row.banner) << row.name;
    delete window_.data();
    app_.reset();
  }
}

TEST_F(Window, the_icon_comes_from_the_icon_file_and_a_bad_one_is_ignored) {
  const std::filesystem::path shipped = std::filesystem::path(UPDATER_SOURCE_DIR) / "resources" / "icon.ico";
  std::filesystem::copy_file(shipped, config().ICON_FILE);
  build();
  EXPECT_FALSE(window_->windowIcon().availableSizes().isEmpty());
  delete window_.data();
  app_.reset();

  const QIcon default_icon = QApplication::windowIcon();
  for (const char* bytes : {"", "not an icon"}) {
    std::ofstream(config().ICON_FILE, std::ios::binary | std::ios::trunc) << bytes;
    build();
    EXPECT_EQ(window_->windowIcon().cacheKey(), default_icon.cacheKey());
    delete window_.data();
    app_.reset();
  }

#ifndef _WIN32
  // Opening a pipe would wait for a writer that never comes.
  std::filesystem::remove(config().ICON_FILE);
  ASSERT_EQ(::mkfifo(config().ICON_FILE.c_str(), 0600), 0);
  build();
  EXPECT_EQ(window_->windowIcon().cacheKey(), default_icon.cacheKey());
#endif
}

TEST_F(Window, elements_are_centred_with_their_spaces) {
  QtUpdaterApp& app = build();
  app.root->show();
  QCoreApplication::processEvents();
  const QWidget* mode_frame = app.mode_combo->parentWidget();
  const QWidget* btn_frame = app.btn_update->parentWidget();
  const QWidget* elements[] = {app.window().banner_slot, mode_frame, app.status_var.label, app.progress,
                               btn_frame};
  const int spaces[] = {5, 5, 5, 5, 10};
  int y = 0;
  for (std::size_t i = 0; i < std::size(elements); ++i) {
    const QRect g = elements[i]->geometry();
    y += spaces[i];
    EXPECT_EQ(g.top(), y) << i;
    EXPECT_EQ(g.size(), elements[i]->sizeHint().expandedTo(elements[i]->minimumSize())) << i;
    EXPECT_LE(std::abs(g.left() - (450 - g.right() - 1)), 1) << i << " centred";
    y += g.height() + spaces[i];
  }
  EXPECT_EQ(app.progress->width(), 400);
  // The parts of the rows: 5 pixels each side of the selector, 10 pixels
  // each side of the buttons, so 20 between them.
  EXPECT_EQ(app.mode_combo->geometry().right() + 1 + 5, mode_frame->width());
  EXPECT_EQ(app.btn_update->x(), 10);
  EXPECT_EQ(app.btn_play->x(), app.btn_update->geometry().right() + 1 + 20);
  EXPECT_EQ(app.btn_play->geometry().right() + 1 + 10, btn_frame->width());
  EXPECT_EQ(app.btn_update->width(), app.btn_play->width());
  EXPECT_GE(app.btn_update->width(), 20 * QFontMetrics(app.btn_update->font()).averageCharWidth());
  EXPECT_GE(app.mode_combo->width(), 15 * QFontMetrics(app.mode_combo->font()).averageCharWidth());

  // The status line follows its text and stays centred.
  app.status_var.set("A much longer status text than the one shown at start, on one line");
  QCoreApplication::processEvents();
  const QRect g = app.status_var.label->geometry();
  EXPECT_EQ(g.width(), app.status_var.label->sizeHint().width());
  EXPECT_LE(std::abs(g.left() - (450 - g.right() - 1)), 1);
}

// --- The selector and the settings file -------------------------------------

TEST_F(Window, the_selector_lists_the_table_and_shows_the_saved_name) {
  save_settings({"Borva.Test"});
  QtUpdaterApp& app = build();
  ASSERT_EQ(app.mode_combo->count(), 3);
  EXPECT_EQ(app.mode_combo->itemText(0), "Zelth.Main");
  EXPECT_EQ(app.mode_combo->itemText(1), "Borva.Main");
  EXPECT_EQ(app.mode_combo->itemText(2), "Borva.Test");
  EXPECT_EQ(app.mode_var.get(), "Borva.Test");
  EXPECT_EQ(app.settings().client, "Borva.Test");
}

TEST_F(Window, an_empty_table_leaves_the_selector_empty_showing_the_default_client) {
  reconfigure([](Config& c) {
    c.CLIENT_KEYS.clear();
    c.DEFAULT_CLIENT = "Nowhere.Main";
  });
  QtUpdaterApp& app = build();
  EXPECT_EQ(app.mode_combo->count(), 0);
  EXPECT_EQ(app.mode_var.get(), "Nowhere.Main");
  EXPECT_EQ(app.port().selected_client(), "Nowhere.Main");
}

// --- Posting through Qt's event loop -----------------------------------------

TEST_F(Window, a_burst_from_a_worker_shows_in_call_order_and_the_last_text_remains) {
  QtUpdaterApp& app = build();
  constexpr int calls = 2000;
  app.update_ui(std::nullopt, 0, calls);
  QCoreApplication::processEvents();
  std::vector<std::pair<int, std::string>> seen;
  QObject::connect(app.progress, &QProgressBar::valueChanged,
                   [&](int value) { seen.emplace_back(value, app.status_var.get().toStdString()); });
  std::atomic<std::int64_t> maximum_read{0};
  std::thread worker([&] {
    for (int i = 1; i <= calls; ++i) app.update_ui("Step " + std::to_string(i) + "...", i);
    maximum_read = app.port().progress_maximum();
  });
  ASSERT_TRUE(wait_until([&] { return maximum_read.load() != 0; }));
  worker.join();
  QCoreApplication::processEvents();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(calls));
  for (int i = 1; i <= calls; ++i) {
    ASSERT_EQ(seen[static_cast<std::size_t>(i - 1)].first, i);
    ASSERT_EQ(seen[static_cast<std::size_t>(i - 1)].second, "Step " + std::to_string(i) + "...");
  }
  EXPECT_EQ(status(), "Step 2000...");
  EXPECT_EQ(maximum_read.load(), calls);
}

// `text` as a plain label of `like`'s font, palette and size draws it,
// centred.
QImage drawn_as_label(const QLabel& like, const QString& text) {
  QLabel label(text);
  label.setTextFormat(Qt::PlainText);
  label.setAlignment(Qt::AlignCenter);
  label.setFont(like.font());
  label.setPalette(like.palette());
  label.setFixedSize(like.size());
  return label.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

TEST_F(Window, a_long_error_shows_its_beginning_and_its_cause_at_the_end_and_its_tooltip_is_whole) {
  const int closed_port = test::free_loopback_port();
  ASSERT_NE(closed_port, 0);
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string prefix, cause;
  } rows[] = {
      {"refused_connection",
       [&] { reconfigure([&](Config& c) { c.SERVER_PORT = std::to_string(closed_port); }); },
       "Error:", "Couldn't connect to server"},
      {"refused_signature",
       [&] {
         reconfigure([](Config&) {});
         publish_manifest(ordered_json{{"a.txt", {{"hash", get_md5_bytes("a")}}}}.dump(), false);
       },
       "Security error:", "the signing keys are out of sync."},
  };
  for (const auto& row : rows) {
    row.prepare();
    QtUpdaterApp& app = build();
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    run_update();
    StatusLine* line = app.status_var.label;
    const std::string whole = status();
    ASSERT_TRUE(whole.starts_with(row.prefix)) << whole;
    ASSERT_TRUE(whole.ends_with(row.cause)) << whole;
    EXPECT_GT(QFontMetrics(line->font()).horizontalAdvance(QString::fromStdString(whole)), 450)
        << row.name << ": the whole text is wider than the window";
    EXPECT_EQ(line->toolTip().toStdString(), whole) << row.name;
    EXPECT_GE(line->geometry().left(), 0) << row.name;
    EXPECT_LE(line->geometry().right(), 449) << row.name;

    // What the window draws is the line's beginning and its end with the
    // ellipsis between them, all of it inside the window: the same pixels as
    // that text drawn by a label of the same size.
    const QString shown = line->text();
    EXPECT_TRUE(shown.startsWith(QString::fromStdString(row.prefix))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QString::fromStdString(row.cause))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("\u2026"))) << shown.toStdString();
    const QImage in_window = window_->grab(line->geometry()).toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(in_window, drawn_as_label(*line, shown)) << row.name;
    EXPECT_NE(in_window, drawn_as_label(*line, QString::fromStdString(whole))) << row.name;
    delete window_.data();
    app_.reset();
  }
}

TEST_F(Window, a_cut_text_keeps_its_end_and_a_text_that_fits_is_drawn_whole_without_a_tooltip) {
  QtUpdaterApp& app = build();
  window_->show();
  app.update_ui("Error: " + std::string(200, 'x') + " the end");
  QCoreApplication::processEvents();
  StatusLine* line = app.status_var.label;
  EXPECT_TRUE(line->text().startsWith(QStringLiteral("Error: xx"))) << line->text().toStdString();
  EXPECT_TRUE(line->text().contains(QStringLiteral("x\u2026x"))) << line->text().toStdString();
  EXPECT_TRUE(line->text().endsWith(QStringLiteral("xx the end"))) << line->text().toStdString();
  app.update_ui(up_to_date);
  QCoreApplication::processEvents();
  EXPECT_EQ(line->text().toStdString(), up_to_date);
  EXPECT_EQ(status(), up_to_date);
  EXPECT_EQ(line->toolTip().toStdString(), "") << "a text shown whole has no tooltip";
}

// --- The port when the window is gone ---------------------------------------

TEST_F(Window, the_delayed_close_destroys_the_window) {
  QtUpdaterApp& app = build();
  app.root->show();
  app.port().post_close_after(std::chrono::milliseconds(300));
  EXPECT_FALSE(window_.isNull()) << "posting never runs the task at once";
  ASSERT_TRUE(wait_until([&] { return window_.isNull(); }));
}

TEST_F(Window, a_port_outliving_its_window_answers_and_posts_harmlessly) {
  QtUpdaterApp& app = build();
  app.update_ui(std::nullopt, 3, 7);
  QCoreApplication::processEvents();
  WindowPort& port = app.port();
  delete window_.data();
  std::string name = "unset";
  std::int64_t maximum = 0;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    port.update_ui("After the end...", 1, 2);
    port.post_control_change(ControlChange::EnablePlay);
    port.post_error_dialog("Update blocked", "gone");
    port.post_close_after(std::chrono::milliseconds(0));
    name = port.selected_client();
    maximum = port.progress_maximum();
    done = true;
  });
  ASSERT_TRUE(wait_until([&] { return done.load(); }));
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(name, "");
  EXPECT_EQ(maximum, 100);
  EXPECT_TRUE(dialogs_.empty());
}

// --- Whole runs ----------------------------------------------------------------

TEST_F(Window, a_successful_run_hands_back_every_control_and_enables_play) {
  publish_game();
  QtUpdaterApp& app = build();
  app.btn_update->click();
  EXPECT_EQ(states(), (States{false, false, false})) << "disabled before the press returns";
  ASSERT_TRUE(wait_until([&] { return !app.run_in_progress(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(status(), up_to_date);
  EXPECT_EQ(app.progress->maximum(), 2);
  EXPECT_EQ(app.progress->value(), 2);
  EXPECT_EQ(states(), (States{true, true, true}));
  EXPECT_EQ(dir_.read("data/b.bin"), "content of data/b.bin");
  EXPECT_TRUE(dialogs_.empty());

  // Play is enabled although the game executable is still missing.
  app.btn_play->click();
  EXPECT_EQ(dialogs_,
            (std::vector<ShownDialog>{{"Error", "Game executable not found:\n" + config().GAME_EXE}}));
  EXPECT_FALSE(window_.isNull()) << "the window stays open";
  EXPECT_EQ(states(), (States{true, true, true}));
}

TEST_F(Window, a_refused_manifest_blocks_the_update_with_a_dialog) {
  publish_manifest(ordered_json{{"a.txt", {{"hash", get_md5_bytes("a")}}}}.dump(), false);
  std::filesystem::create_directories(std::filesystem::path(config().GAME_EXE).parent_path());
  std::ofstream(config().GAME_EXE) << "game";
  build();
  EXPECT_TRUE(app_->btn_play->isEnabled());
  run_update();
  const std::string message =
      "manifest.json: signature verification failed - refusing to use it. The server may be compromised, or "
      "the "
      "signing keys are out of sync.";
  EXPECT_EQ(status(), "Security error: " + message);
  EXPECT_EQ(dialogs_, (std::vector<ShownDialog>{{"Update blocked", message}}));
  EXPECT_EQ(states(), (States{true, false, true})) << "Play stays disabled after a refusal";
}

TEST_F(Window, a_failed_run_leaves_play_disabled) {
  publish_manifest("[1, 2]");
  std::filesystem::create_directories(std::filesystem::path(config().GAME_EXE).parent_path());
  std::ofstream(config().GAME_EXE) << "game";
  build();
  EXPECT_TRUE(app_->btn_play->isEnabled());
  run_update();
  EXPECT_EQ(status(), "Error: The manifest is not a JSON object but an array");
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_EQ(states(), (States{true, false, true}));
}

TEST_F(Window, a_run_while_another_update_holds_the_folder_fails_at_once_and_the_next_goes_through) {
  publish_game();
  build();
  {
    // What another window or a console updater on this folder holds.
    const std::optional<platform::FolderLock> other = platform::FolderLock::try_lock(folder_lock_path());
    ASSERT_TRUE(other);
    run_update();
    EXPECT_EQ(status(), "Error: Another update is running in this folder");
    EXPECT_EQ(states(), (States{true, false, true}));
    EXPECT_EQ(server_.requests().size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data"));
  }
  run_update();
  EXPECT_EQ(status(), up_to_date);
  EXPECT_EQ(states(), (States{true, true, true}));
}

TEST_F(Window, the_run_reads_the_name_shown_when_the_button_was_pressed) {
  // Only Borva.Main's folder exists: a run of any other client fails.
  const std::string key_b(64, 'b');
  const std::string text = ordered_json::object().dump();
  server_.serve("/" + key_b + "/manifest.json", text);
  server_.serve("/" + key_b + "/manifest.json.sig", keys_.sign_hex(text));
  QtUpdaterApp& app = build();
  app.mode_combo->setCurrentIndex(1);
  emit app.mode_combo->activated(1);
  run_update();
  EXPECT_EQ(status(), "Client 'Borva.Main' is up to date! Ready to play.");
}

TEST_F(Window, a_quick_double_click_starts_one_run) {
  publish_game();
  QtUpdaterApp& app = build();
  app.root->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.root));
  // Mouse events as a double click delivers them: press, release, then a
  // press that the toolkit reports as a double click, and its release.
  QTest::mouseDClick(app.btn_update, Qt::LeftButton);
  QTest::mouseClick(app.btn_update, Qt::LeftButton);
  EXPECT_FALSE(app.btn_update->isEnabled());
  ASSERT_TRUE(wait_until([&] { return !app.run_in_progress(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(manifest_requests(), 1u);
  EXPECT_EQ(status(), up_to_date);
}

// --- The keyboard -------------------------------------------------------------

TEST_F(Window, check_for_updates_has_the_focus_and_the_keyboard_works_after_a_run) {
  publish_game();
  QtUpdaterApp& app = build();
  app.root->show();
  app.root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(app.root));
  EXPECT_EQ(QApplication::focusWidget(), app.btn_update) << "at start";

  // Space starts a run; afterwards the focus is back on the button.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  EXPECT_FALSE(app.btn_update->isEnabled());
  ASSERT_TRUE(wait_until([&] { return !app.run_in_progress(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(status(), up_to_date);
  ASSERT_EQ(QApplication::focusWidget(), app.btn_update) << "after the run";

  // Tab reaches Play, and Return presses it: the game is missing.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), app.btn_play);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(dialogs_,
            (std::vector<ShownDialog>{{"Error", "Game executable not found:\n" + config().GAME_EXE}}));

  // Back on Check for Updates, keypad Enter starts a run, and the focus
  // comes back to the button afterwards.
  QTest::keyClick(app.btn_play, Qt::Key_Tab, Qt::ShiftModifier);
  ASSERT_EQ(QApplication::focusWidget(), app.btn_update);
  QTest::keyClick(app.btn_update, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_FALSE(app.btn_update->isEnabled()) << "keypad Enter pressed the button";
  ASSERT_TRUE(wait_until([&] { return !app.run_in_progress(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(manifest_requests(), 2u);
  EXPECT_EQ(QApplication::focusWidget(), app.btn_update);
}

TEST_F(Window, after_a_failed_run_the_focus_on_play_goes_to_check_for_updates) {
  publish_manifest("[1, 2]");
  std::filesystem::create_directories(std::filesystem::path(config().GAME_EXE).parent_path());
  std::ofstream(config().GAME_EXE) << "game";
  QtUpdaterApp& app = build();
  app.root->show();
  app.root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(app.root));
  app.btn_play->setFocus();
  // The press comes from elsewhere while Play holds the focus.
  app.btn_update->click();
  ASSERT_TRUE(wait_until([&] { return !app.run_in_progress(); }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(app.btn_play->isEnabled());
  EXPECT_EQ(QApplication::focusWidget(), app.btn_update);
  QTest::keyClick(app.btn_update, Qt::Key_Return);
  EXPECT_FALSE(app.btn_update->isEnabled()) << "Return pressed the button";
  ASSERT_TRUE(wait_until([&] { return !app.run_in_progress(); }));
}

#ifndef _WIN32
TEST_F(Window, a_game_that_cannot_be_started_is_shown_in_the_status_line_and_the_window_stays) {
  const std::filesystem::path exe(config().GAME_EXE);
  std::filesystem::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(exe, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::filesystem::path before = std::filesystem::current_path();
  QtUpdaterApp& app = build();
  app.root->show();
  ASSERT_TRUE(app.btn_play->isEnabled());
  app.btn_play->click();
  QCoreApplication::processEvents();
  std::filesystem::current_path(before);
  // The reason is the system's own description of a file that may not be
  // executed.
  EXPECT_EQ(status(), "Error: Could not start " + exe.string() + ": " + platform::system_error_text(EACCES));
  EXPECT_EQ(app.status_var.label->toolTip().toStdString(), status()) << "cut in the window, whole in its tip";
  EXPECT_FALSE(window_.isNull()) << "the window stays open";
  EXPECT_EQ(states(), (States{true, true, true}));
  EXPECT_TRUE(dialogs_.empty());
}
#endif

// --- Closing during a run, in a child process --------------------------------

// Holds requests until it is opened; opened when it goes, so that a server
// with a held request can always stop.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The columns of the bar's middle row that differ from the empty bar's.
int filled_columns(const QImage& bar, const QImage& empty) {
  const int row = bar.height() / 2;
  int filled = 0;
  for (int x = 0; x < bar.width(); ++x) {
    const QColor a = bar.pixelColor(x, row);
    const QColor b = empty.pixelColor(x, row);
    filled +=
        std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 60;
  }
  return filled;
}

TEST_F(Window, the_bar_moves_with_the_bytes_of_a_large_file_between_two_steps) {
  test::LargeFileHeldPartWay large(server_, keys_);
  QtUpdaterApp& app = build();
  app.root->show();
  const QImage empty = app.progress->grab().toImage();
  app.btn_update->click();

  // Held after a little more than half of the first of two files.
  ASSERT_TRUE(wait_until([&] { return app.progress->fill().value_or(0) >= progress_fill_scale / 4; }));
  const int fill = *app.progress->fill();
  EXPECT_LT(fill, progress_fill_scale * 26 / 100);
  EXPECT_EQ(app.progress->maximum(), 2) << "the bar's figures stay as posted";
  EXPECT_EQ(app.progress->value(), 0);
  EXPECT_EQ(status(), "Downloading (1/2): large.bin");
  QCoreApplication::processEvents();
  const QImage shown = app.progress->grab().toImage();
  const double drawn = static_cast<double>(filled_columns(shown, empty)) / shown.width();
  EXPECT_NEAR(drawn, static_cast<double>(fill) / progress_fill_scale, 0.03) << "the bar as drawn";
  if (const QByteArray shots = qgetenv("UPDATER_TEST_SHOTS"); !shots.isEmpty())
    app.root->grab().save(QString::fromUtf8(shots) + "/qt-bar-part-way.png");

  large.release();
  ASSERT_TRUE(wait_until([&] { return !app.run_in_progress(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(status(), up_to_date);
  EXPECT_EQ(app.progress->fill(), std::nullopt);
  EXPECT_EQ(app.progress->value(), 2);
  const QImage full = app.progress->grab().toImage();
  EXPECT_NEAR(static_cast<double>(filled_columns(full, empty)) / full.width(), 1.0, 0.03)
      << "full once the run is done";
}

TEST(WindowClose, closing_the_window_during_a_run_ends_the_program_at_once) {
  test::TempDir dir;
  test::TestServer server;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> held{0};
  const std::filesystem::path marker = dir.file("request-held");
  server.handle(test::in_client_folder("manifest.json"),
                [gate, &held, marker](const httplib::Request&, httplib::Response& response) {
                  ++held;
                  std::ofstream(marker) << "held";
                  gate->wait();
                  response.status = 404;
                });

  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("UPDATER_WINDOW_TEST_CHILD", "close_during_run");
  environment.insert("UPDATER_WINDOW_TEST_PORT", QString::number(server.port()));
  environment.insert("UPDATER_WINDOW_TEST_DIR", QString::fromStdString(dir.path().string()));
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::ForwardedChannels);
  child.start(QCoreApplication::applicationFilePath(), {});
  ASSERT_TRUE(child.waitForStarted());
  // The request stays held until the child has ended: a child that waited
  // for its worker would never end.
  const bool finished = child.waitForFinished(60'000);
  if (!finished) child.kill();
  gate->open();
  ASSERT_TRUE(finished);
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0);
  EXPECT_EQ(held.load(), 1) << "the run was waiting on the server when the window closed";
}

// The child's side: a window whose run is held by the server, closed by its
// close control once the server holds the run's request.
int close_during_run_child() {
  const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  Config c = test::child_window_config(environment.value("UPDATER_WINDOW_TEST_PORT").toStdString());
  StartContext start;
  start.mode = RunMode::Development;
  start.program_dir = environment.value("UPDATER_WINDOW_TEST_DIR").toStdString();
  start.working_dir = start.program_dir;
  derive_paths(c, start);
  install_configuration(std::move(c));

  QtUpdaterApp app(new QWidget);
  QTimer::singleShot(0, app.btn_update, [&] { app.btn_update->click(); });
  auto* poll = new QTimer(app.root);
  const std::filesystem::path marker = std::filesystem::path(start.program_dir) / "request-held";
  QObject::connect(poll, &QTimer::timeout, [&app, poll, marker] {
    if (std::filesystem::exists(marker)) {
      poll->stop();
      app.root->close();
    }
  });
  poll->start(10);
  return run_until_closed(app);
}

}  // namespace
}  // namespace updater

int main(int argc, char** argv) {
  // Listing the tests happens without the test environment; no display is
  // ever needed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::optional<QApplication> application;
  {
    const updater::EventDispatcherChoice dispatcher;
    application.emplace(argc, argv);
  }
  if (qgetenv("UPDATER_WINDOW_TEST_CHILD") == "close_during_run") return updater::close_during_run_child();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
