// The main window on Win32, under Wine on a virtual display: its look at
// start, its controls found by their IDs and read through their own
// messages, the banner and the icon, presses and selections delivered as
// the controls deliver them (BM_CLICK, CBN_SELCHANGE), the posting of
// changes through the message queue, and whole update runs against a real
// server on 127.0.0.1. The window's rules themselves are tested without a
// toolkit in window_rules_test.cpp.
#include <gtest/gtest.h>
// The test servers' sockets first, then the rest of the Windows API.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/settings.hpp"
#include "engine/digest.hpp"
#include "platform/utf8.hpp"
#include "tests/support/config_scope.hpp"
#include "tests/support/files.hpp"
#include "tests/support/keys.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/window_test_support.hpp"
#include "ui/win32/banner.hpp"
#include "ui/win32/window.hpp"

namespace updater {
namespace {

namespace fs = std::filesystem;
using win32::UpdaterApp;
using States = test::ControlStates;

const std::string up_to_date = "Client 'Zelth.Main' is up to date! Ready to play.";

// Dispatches this thread's messages until `done` holds. The bound only
// keeps a broken build from hanging; nothing here depends on how fast a run
// is.
bool pump_until(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) continue;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

// Whatever is waiting now, and nothing more.
void pump() {
  pump_until([] { return true; });
}

std::string text_of(HWND window) {
  const int length = ::GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), length + 1)));
  return platform::utf8_from_utf16(text);
}

std::vector<std::string> combo_entries(HWND combo) {
  std::vector<std::string> entries;
  const auto count = ::SendMessageW(combo, CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    std::wstring entry(static_cast<std::size_t>(::SendMessageW(combo, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
    entry.resize(static_cast<std::size_t>(
        ::SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(entry.data()))));
    entries.push_back(platform::utf8_from_utf16(entry));
  }
  return entries;
}

SIZE client_size(HWND window) {
  RECT rect{};
  ::GetClientRect(window, &rect);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

// A control's rectangle in its parent's client coordinates.
RECT placed(HWND control) {
  RECT rect{};
  ::GetWindowRect(control, &rect);
  ::MapWindowPoints(HWND_DESKTOP, ::GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

struct FontFigures {
  int average_char;
  int line;
};

FontFigures font_of(HWND control) {
  HDC dc = ::GetDC(control);
  HGDIOBJ previous = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  ::SelectObject(dc, previous);
  ::ReleaseDC(control, dc);
  return {metrics.tmAveCharWidth, metrics.tmHeight + metrics.tmExternalLeading};
}

// A 24-bit BMP of `width` by `height` pixels, all of one colour: WIC reads
// it like any picture, and a test can write it without an encoder.
std::string bmp_picture(int width, int height) {
  const int row = (width * 3 + 3) / 4 * 4;
  const auto pixels = static_cast<std::uint32_t>(row * height);
  std::string out;
  const auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  out += "BM";
  put(54 + pixels, 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);
  put(static_cast<std::uint32_t>(width), 4);
  put(static_cast<std::uint32_t>(height), 4);
  put(1, 2);
  put(24, 2);
  put(0, 4);
  put(pixels, 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) out += "\x78\x3c\x14";
    out.append(static_cast<std::size_t>(row - width * 3), '\0');
  }
  return out;
}

struct ShownDialog {
  std::string title;
  std::string text;
  bool operator==(const ShownDialog&) const = default;
};

// A development configuration in a fresh folder, serving a client folder
// from a real server, and a window built on it.
class Win32Window : public ::testing::Test {
 protected:
  Win32Window() : scope_(test::window_test_config(server_, keys_, dir_.path())) {}

  ~Win32Window() override { close_window(); }

  void reconfigure(const std::function<void(Config&)>& change) {
    install_configuration(test::window_test_config(server_, keys_, dir_.path(), change));
  }

  UpdaterApp& build() {
    close_window();
    win32::UpdaterAppOptions options;
    options.http.timeouts = {std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5),
                             std::chrono::seconds(5)};
    options.error_dialog = [this](HWND, const std::wstring& title, const std::wstring& text) {
      dialogs_.push_back({platform::utf8_from_utf16(title), platform::utf8_from_utf16(text)});
    };
    app_ = std::make_unique<UpdaterApp>(options);
    return *app_;
  }

  // Every run must have ended: a worker may not outlive the test.
  void close_window() {
    if (!app_) return;
    EXPECT_TRUE(pump_until([&] { return !app_->run_in_progress(); }));
    app_.reset();
    pump();
  }

  HWND control(int id) const { return ::GetDlgItem(app_->root, id); }

  void click(int id) { ::SendMessageW(control(id), BM_CLICK, 0, 0); }

  // The player picks entry `index`: the list's selection and its
  // notification, as the control sends it.
  void pick(int index) {
    HWND combo = control(win32::SelectorId);
    ::SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    ::SendMessageW(app_->root, WM_COMMAND, MAKEWPARAM(win32::SelectorId, CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(combo));
  }

  // Presses "Check for Updates" and lets the run end.
  void run_update() {
    click(win32::UpdateId);
    ASSERT_TRUE(pump_until([&] { return !app_->run_in_progress(); }));
    pump();
  }

  States states() const {
    return {::IsWindowEnabled(control(win32::UpdateId)) != FALSE,
            ::IsWindowEnabled(control(win32::PlayId)) != FALSE,
            ::IsWindowEnabled(control(win32::SelectorId)) != FALSE};
  }

  std::string status() const { return text_of(control(win32::StatusId)); }

  std::pair<int, int> progress_range() const {
    PBRANGE range{};
    ::SendMessageW(control(win32::ProgressId), PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    return {range.iLow, range.iHigh};
  }

  int progress_value() const {
    return static_cast<int>(::SendMessageW(control(win32::ProgressId), PBM_GETPOS, 0, 0));
  }

  void make_game_exe() const {
    fs::create_directories(fs::path(config().GAME_EXE).parent_path());
    std::ofstream(config().GAME_EXE) << "game";
  }

  test::TempDir dir_;
  test::TestServer server_;
  test::TestKeyPair keys_;
  test::ConfigScope scope_;
  std::unique_ptr<UpdaterApp> app_;
  std::vector<ShownDialog> dialogs_;
};

// --- The window at start ---------------------------------------------------------

TEST_F(Win32Window, has_the_title_a_fixed_client_size_and_the_controls_by_their_ids) {
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    const char* title;
    SIZE size;
  } rows[] = {
      {"default", {}, "Orvanel Updater", {450, 300}},
      {"configured",
       [](Config& c) {
         c.GAME_NAME = "Zephyr & Co";
         c.UPDATER_NAME = "Launcher";
         c.WINDOW_WIDTH = 520;
         c.WINDOW_HEIGHT = 260;
       },
       "Zephyr & Co Launcher",
       {520, 260}},
  };
  for (const auto& row : rows) {
    reconfigure(row.change);
    UpdaterApp& app = build();
    EXPECT_EQ(text_of(app.root), row.title) << row.name;
    EXPECT_EQ(client_size(app.root).cx, row.size.cx) << row.name;
    EXPECT_EQ(client_size(app.root).cy, row.size.cy) << row.name;
    EXPECT_FALSE(::IsWindowVisible(app.root)) << "building the window shows nothing";
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(app.root, GWL_STYLE));
    EXPECT_FALSE(style & WS_THICKFRAME) << "not resizable";
    EXPECT_FALSE(style & WS_MAXIMIZEBOX) << "not resizable";
    for (int id : {win32::BannerId, win32::ClientLabelId, win32::SelectorId, win32::StatusId,
                   win32::ProgressId, win32::UpdateId, win32::PlayId})
      EXPECT_NE(control(id), nullptr) << row.name << " " << id;
  }
  // The window's own sizing leaves the client area as it is.
  ::ShowWindow(app_->root, SW_SHOWNORMAL);
  pump();
  EXPECT_EQ(client_size(app_->root).cx, 520);
  EXPECT_EQ(client_size(app_->root).cy, 260);
}

TEST_F(Win32Window, initial_contents) {
  UpdaterApp& app = build();
  EXPECT_EQ(status(), "Select a version and click Check for Updates...");
  EXPECT_EQ(progress_range(), (std::pair<int, int>{0, 100}));
  EXPECT_EQ(progress_value(), 0);
  EXPECT_EQ(text_of(control(win32::UpdateId)), "Check for Updates");
  EXPECT_EQ(text_of(control(win32::PlayId)), "Play");
  EXPECT_EQ(text_of(control(win32::ClientLabelId)), "Client version:");
  EXPECT_EQ(states(), (States{true, false, true})) << "no game executable yet";
  const auto combo_style = static_cast<DWORD>(::GetWindowLongPtrW(app.mode_combo, GWL_STYLE));
  EXPECT_EQ(combo_style & 3, static_cast<DWORD>(CBS_DROPDOWNLIST)) << "read-only: no typing";
  EXPECT_EQ(combo_entries(app.mode_combo),
            (std::vector<std::string>{"Zelth.Main", "Borva.Main", "Borva.Test"}));
  EXPECT_EQ(::SendMessageW(app.mode_combo, CB_GETCURSEL, 0, 0), 0);

  make_game_exe();
  build();
  EXPECT_EQ(states(), (States{true, true, true})) << "the game executable exists";
}

TEST_F(Win32Window, the_selector_shows_the_saved_name_and_text_as_written) {
  save_settings({"Borva.Test"});
  reconfigure([](Config& c) { c.CLIENT_KEYS.push_back({"A & B", std::string(64, 'd')}); });
  UpdaterApp& app = build();
  EXPECT_EQ(::SendMessageW(app.mode_combo, CB_GETCURSEL, 0, 0), 2);
  EXPECT_EQ(combo_entries(app.mode_combo).back(), "A & B");
  // "&" is no mnemonic in a status text either.
  app.update_ui("a & b");
  pump();
  EXPECT_EQ(status(), "a & b");
  // The window draws the line itself, with no prefix characters.
  EXPECT_EQ(::GetWindowLongPtrW(app.window().status_line, GWL_STYLE) & SS_TYPEMASK, SS_OWNERDRAW);
  EXPECT_EQ(platform::utf8_from_utf16(app.window().status_shown()), "a & b");
}

TEST_F(Win32Window, without_a_banner_the_slot_shows_the_placeholder) {
  const struct {
    const char* name;
    std::int64_t banner_height;
    int lines;  // 0: the height of one line of text
  } rows[] = {{"default", 140, 7}, {"150", 150, 7}, {"160", 160, 8}, {"below_20", 10, 0}};
  for (const auto& row : rows) {
    reconfigure([&](Config& c) { c.BANNER_HEIGHT = row.banner_height; });
    UpdaterApp& app = build();
    EXPECT_FALSE(app.bg_image.has_value()) << row.name;
    HWND slot = control(win32::BannerId);
    EXPECT_EQ(text_of(slot), "[ Banner not found ]") << row.name;
    EXPECT_TRUE(::GetWindowLongPtrW(slot, GWL_STYLE) & SS_CENTER) << row.name;
    const FontFigures font = font_of(slot);
    const RECT rect = placed(slot);
    EXPECT_EQ(rect.right - rect.left, 60 * font.average_char) << row.name;
    EXPECT_EQ(rect.bottom - rect.top, (row.lines > 0 ? row.lines : 1) * font.line) << row.name;
    // Its background: grey 190.
    HDC dc = ::GetDC(slot);
    const auto brush = reinterpret_cast<HBRUSH>(::SendMessageW(
        app.root, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(slot)));
    EXPECT_EQ(::GetBkColor(dc), RGB(190, 190, 190)) << row.name;
    LOGBRUSH logbrush{};
    ASSERT_TRUE(::GetObjectW(brush, sizeof(logbrush), &logbrush)) << row.name;
    EXPECT_EQ(logbrush.lbColor, RGB(190, 190, 190)) << row.name;
    ::ReleaseDC(slot, dc);
  }
}

TEST_F(Win32Window, elements_are_centred_with_their_spaces) {
  UpdaterApp& app = build();
  const int width = client_size(app.root).cx;
  const RECT banner = placed(app.window().banner_slot);
  const RECT label = placed(app.window().client_label);
  const RECT combo = placed(app.mode_combo);
  const RECT status_line = placed(app.window().status_line);
  const RECT bar = placed(app.progress);
  const RECT update = placed(app.btn_update);
  const RECT play = placed(app.btn_play);
  EXPECT_EQ(banner.top, 5);
  EXPECT_EQ(banner.left, (width - (banner.right - banner.left)) / 2);
  EXPECT_EQ(combo.left - label.right, 5);
  // The client row, label to the selector's space on its right, is centred.
  const int row_width = combo.right + 5 - label.left;
  EXPECT_EQ(label.left, (width - row_width) / 2);
  const int row_top = banner.bottom + 10;
  EXPECT_EQ(std::min(label.top, combo.top), row_top);
  const int row_bottom = std::max(label.bottom, combo.bottom);
  EXPECT_EQ(status_line.top, row_bottom + 10);
  EXPECT_EQ(status_line.left, (width - (status_line.right - status_line.left)) / 2);
  EXPECT_EQ(bar.top, status_line.bottom + 10);
  EXPECT_EQ(bar.right - bar.left, 400);
  EXPECT_EQ(bar.left, (width - 400) / 2);
  EXPECT_EQ(update.top, bar.bottom + 15);
  EXPECT_EQ(play.left - update.right, 20);
  EXPECT_EQ(update.right - update.left, play.right - play.left);
  const FontFigures font = font_of(app.btn_update);
  EXPECT_GE(update.right - update.left, 20 * font.average_char) << "20 characters wide";
  EXPECT_EQ(update.left - 10, (width - (play.right + 10 - (update.left - 10))) / 2);

  // A status text wider than the window keeps its beginning and its end
  // within the window, each line on its own. A line feed starts a second
  // line.
  const std::string wide(200, 'x');
  app.update_ui(wide + "\n" + wide);
  pump();
  const RECT long_status = placed(app.window().status_line);
  EXPECT_GE(long_status.left, 0);
  EXPECT_LE(long_status.right, width);
  EXPECT_EQ(long_status.left + long_status.right,
            width - ((long_status.right - long_status.left) % 2 ? 1 : 0));
  EXPECT_EQ(long_status.bottom - long_status.top, 2 * font_of(app.window().status_line).line);
  EXPECT_EQ(placed(app.progress).top, long_status.bottom + 10) << "the bar moves down with it";
}

// --- The banner and the icon -------------------------------------------------------

TEST_F(Win32Window, a_banner_file_is_scaled_by_whole_number_factors) {
  const struct {
    const char* name;
    int width, height;
    int shown_width, shown_height;
  } rows[] = {
      {"larger_by_two", 860, 280, 430, 140}, {"larger_halfway_2_5", 1075, 350, 538, 175},
      {"smaller_by_two", 215, 70, 430, 140}, {"larger_in_height_smaller_in_width", 300, 600, 75, 150},
      {"neither", 430, 100, 430, 100},
  };
  for (const auto& row : rows) {
    dir_.write("banner.png", bmp_picture(row.width, row.height));  // the format is read, not the name
    UpdaterApp& app = build();
    ASSERT_TRUE(app.bg_image.has_value()) << row.name;
    EXPECT_EQ(app.bg_image->width, row.shown_width) << row.name;
    EXPECT_EQ(app.bg_image->height, row.shown_height) << row.name;
    const RECT slot = placed(control(win32::BannerId));
    EXPECT_EQ(slot.right - slot.left, row.shown_width) << row.name;
    EXPECT_EQ(slot.bottom - slot.top, row.shown_height) << row.name;
    EXPECT_EQ(app.bg_image->data.front(), 0xff143c78u) << row.name << ": premultiplied BGRA, opaque";
  }
}

TEST_F(Win32Window, a_missing_damaged_or_unreadable_banner_gives_the_placeholder) {
  const struct {
    const char* name;
    std::function<void()> make;
  } rows[] = {
      {"missing", [] {}},
      {"damaged",
       [&] {
         const std::string png =
             test::read_file(platform::path_from_utf8(UPDATER_SOURCE_DIR) / "resources" / "banner.png");
         dir_.write("banner.png", png.substr(0, png.size() / 3));
       }},
      {"not_a_picture", [&] { dir_.write("banner.png", "plain text"); }},
      {"a_folder", [&] { fs::create_directories(dir_.file("banner.png")); }},
  };
  for (const auto& row : rows) {
    fs::remove_all(dir_.file("banner.png"));
    row.make();
    UpdaterApp& app = build();
    EXPECT_FALSE(app.bg_image.has_value()) << row.name;
    EXPECT_EQ(text_of(control(win32::BannerId)), "[ Banner not found ]") << row.name;
  }
}

TEST_F(Win32Window, banner_and_icon_are_found_where_the_run_mode_says) {
  // Development mode: the files in the working folder at start.
  fs::copy_file(fs::path(UPDATER_SOURCE_DIR) / "resources" / "icon.ico", dir_.file("icon.ico"));
  UpdaterApp& development = build();
  EXPECT_FALSE(development.bg_image.has_value());
  ASSERT_NE(development.window().icon(), nullptr);
  EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(development.root, WM_GETICON, ICON_BIG, 0)),
            development.window().icon());

  // The packaged build: both inside the executable, whatever lies on disk.
  Config packaged = config();
  packaged.BANNER_FILE = std::string(win32::resource_folder) + "\\banner.png";
  packaged.ICON_FILE = std::string(win32::resource_folder) + "\\icon.ico";
  fs::remove(dir_.file("icon.ico"));
  install_configuration(packaged);
  UpdaterApp& app = build();
  ASSERT_TRUE(app.bg_image.has_value());
  EXPECT_EQ(app.bg_image->width, 430);
  EXPECT_EQ(app.bg_image->height, 140);
  ASSERT_NE(app.window().icon(), nullptr);
  EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(app.root, WM_GETICON, ICON_BIG, 0)), app.window().icon());
  ICONINFO info{};
  ASSERT_TRUE(::GetIconInfo(app.window().icon(), &info));
  BITMAP colour{};
  ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof(colour), &colour);
  EXPECT_EQ(colour.bmWidth, ::GetSystemMetrics(SM_CXICON));
  if (info.hbmColor) ::DeleteObject(info.hbmColor);
  if (info.hbmMask) ::DeleteObject(info.hbmMask);
}

TEST_F(Win32Window, a_missing_or_bad_icon_keeps_the_default) {
  for (const char* content : {static_cast<const char*>(nullptr), "not an icon"}) {
    fs::remove(dir_.file("icon.ico"));
    if (content) dir_.write("icon.ico", content);
    UpdaterApp& app = build();
    EXPECT_EQ(app.window().icon(), nullptr);
    EXPECT_EQ(::SendMessageW(app.root, WM_GETICON, ICON_BIG, 0), 0);
  }
}

// --- Posting ---------------------------------------------------------------------

TEST_F(Win32Window, a_burst_from_a_worker_shows_in_call_order_and_the_last_text_remains) {
  UpdaterApp& app = build();
  std::vector<std::string> shown;
  std::thread worker([&] {
    for (int i = 1; i <= 2000; ++i) app.update_ui("step " + std::to_string(i) + "...", i, 2000);
    app.update_ui("", std::nullopt, 0);  // changes nothing
  });
  const bool ended = pump_until([&] {
    const std::string now = status();
    if (shown.empty() || shown.back() != now) shown.push_back(now);
    return now == "step 2000..." && progress_value() == 2000;
  });
  worker.join();
  pump();
  ASSERT_TRUE(ended);
  EXPECT_EQ(status(), "step 2000...");
  EXPECT_EQ(progress_range(), (std::pair<int, int>{0, 2000}));
  for (std::size_t i = 2; i < shown.size(); ++i)
    EXPECT_LT(std::stoi(shown[i - 1].substr(5)), std::stoi(shown[i].substr(5))) << "in call order";
}

// The control's pixels as the window shows them, read back from its own
// device context, or a fresh paint of it into a bitmap of the same size
// (WM_PRINTCLIENT, with the background that the window gives it).
std::vector<std::uint32_t> status_pixels(HWND control, bool fresh) {
  RECT rect{};
  ::GetClientRect(control, &rect);
  HDC window_dc = ::GetDC(control);
  HDC memory = ::CreateCompatibleDC(window_dc);
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), rect.right, -rect.bottom, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ previous = ::SelectObject(memory, bitmap);
  if (fresh) {
    const auto brush = reinterpret_cast<HBRUSH>(::SendMessageW(::GetParent(control), WM_CTLCOLORSTATIC,
                                                               reinterpret_cast<WPARAM>(memory),
                                                               reinterpret_cast<LPARAM>(control)));
    ::FillRect(memory, &rect, brush ? brush : ::GetSysColorBrush(COLOR_BTNFACE));
    ::SendMessageW(control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory), PRF_CLIENT | PRF_ERASEBKGND);
  } else {
    ::BitBlt(memory, 0, 0, rect.right, rect.bottom, window_dc, 0, 0, SRCCOPY);
  }
  ::GdiFlush();
  const auto* first = static_cast<const std::uint32_t*>(bits);
  std::vector<std::uint32_t> pixels(first, first + static_cast<std::size_t>(rect.right) * rect.bottom);
  ::SelectObject(memory, previous);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(control, window_dc);
  return pixels;
}

// The rightmost column of the middle row of `shown` that differs from
// `empty`, both `width` pixels wide, plus one: how far the bar is drawn.
int drawn_length(const std::vector<std::uint32_t>& shown, const std::vector<std::uint32_t>& empty,
                 int width) {
  const std::size_t row =
      shown.size() / static_cast<std::size_t>(width) / 2 * static_cast<std::size_t>(width);
  int length = 0;
  for (int x = 0; x < width; ++x) {
    if ((shown[row + static_cast<std::size_t>(x)] & 0xFFFFFF) !=
        (empty[row + static_cast<std::size_t>(x)] & 0xFFFFFF))
      length = x + 1;
  }
  return length;
}

// The window's client area as the screen shows it, children and all, as a
// 32-bit BMP file at `path`.
void save_window_picture(HWND window, const std::string& path) {
  RECT rect{};
  ::GetClientRect(window, &rect);
  POINT origin{0, 0};
  ::ClientToScreen(window, &origin);
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), rect.right, -rect.bottom, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ previous = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, rect.right, rect.bottom, screen, origin.x, origin.y, SRCCOPY);
  ::GdiFlush();
  std::vector<std::uint32_t> pixels(
      static_cast<const std::uint32_t*>(bits),
      static_cast<const std::uint32_t*>(bits) + static_cast<std::size_t>(rect.right) * rect.bottom);
  ::SelectObject(memory, previous);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  for (std::uint32_t& pixel : pixels) pixel |= 0xFF000000u;  // opaque
  std::string out;
  const auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  const auto size = static_cast<std::uint32_t>(pixels.size() * 4);
  out += "BM";
  put(54 + size, 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);
  put(static_cast<std::uint32_t>(rect.right), 4);
  put(static_cast<std::uint32_t>(-rect.bottom), 4);  // top-down
  put(1, 2);
  put(32, 2);
  put(0, 4);
  put(size, 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  out.append(reinterpret_cast<const char*>(pixels.data()), size);
  std::ofstream(path, std::ios::binary) << out;
}

TEST_F(Win32Window, the_bar_moves_with_the_bytes_of_a_large_file_between_two_steps) {
  test::LargeFileHeldPartWay large(server_, keys_);
  UpdaterApp& app = build();
  ::SetWindowPos(app.root, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
  ::UpdateWindow(app.root);
  pump();
  HWND bar = control(win32::ProgressId);
  RECT bar_rect{};
  ::GetClientRect(bar, &bar_rect);
  const std::vector<std::uint32_t> empty = status_pixels(bar, false);
  click(win32::UpdateId);

  // Held after a little more than half of the first of two files: the
  // control holds the fill as its position while the file arrives.
  ASSERT_TRUE(pump_until([&] {
    return progress_range() == std::pair<int, int>{0, progress_fill_scale} &&
           progress_value() >= progress_fill_scale / 4;
  }));
  const int fill = progress_value();
  EXPECT_LT(fill, progress_fill_scale * 26 / 100);
  EXPECT_EQ(status(), "Downloading (1/2): large.bin");
  EXPECT_EQ(app.port().progress_maximum(), 2) << "the maximum that the run reads stays as posted";
  ::UpdateWindow(app.root);
  pump();
  const double drawn =
      static_cast<double>(drawn_length(status_pixels(bar, false), empty, bar_rect.right)) / bar_rect.right;
  // Wine draws the bar in blocks: up to a block short of the fill.
  EXPECT_NEAR(drawn, static_cast<double>(fill) / progress_fill_scale, 0.05) << "the bar as drawn";
  if (const char* shots = std::getenv("UPDATER_TEST_SHOTS"); shots && *shots)
    save_window_picture(app.root, std::string(shots) + "/win32-bar-part-way.bmp");

  large.release();
  ASSERT_TRUE(pump_until([&] { return !app.run_in_progress(); }));
  pump();
  EXPECT_EQ(status(), up_to_date);
  EXPECT_EQ(progress_range(), (std::pair<int, int>{0, 2})) << "the range posted is back";
  EXPECT_EQ(progress_value(), 2);
}

TEST_F(Win32Window, the_status_line_paints_each_new_text_whole) {
  UpdaterApp& app = build();
  // Whole on the desktop and above the windows of other tests, so that
  // every pixel of the line is its own.
  ::SetWindowPos(app.root, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
  ::UpdateWindow(app.root);
  pump();
  HWND line = control(win32::StatusId);
  // Longer and shorter in turn, as a run posts them.
  for (const std::string text :
       {"Connecting to server (Zelth.Main)...", "Checking for launcher updates...",
        "Launcher update found - restarting...", "Downloading (1/7): data/a/big.pak",
        "Client 'Zelth.Main' is up to date! Ready to play.", "Checking: x", up_to_date.c_str(),
        "Error: the connection was refused by the server at 127.0.0.1", "Ready..."}) {
    SCOPED_TRACE(text);
    app.update_ui(text);
    pump();
    ::UpdateWindow(app.root);
    ASSERT_EQ(status(), text);
    const std::vector<std::uint32_t> shown = status_pixels(line, false);
    const std::vector<std::uint32_t> fresh = status_pixels(line, true);
    ASSERT_EQ(shown.size(), fresh.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < shown.size(); ++i)
      differing += (shown[i] & 0xFFFFFF) != (fresh[i] & 0xFFFFFF);
    EXPECT_EQ(differing, 0u) << "pixels that differ from a fresh paint of the same text";
  }
}

// `text` as the status line's font draws it, centred, in a bitmap of the
// line's size on the window's background.
std::vector<std::uint32_t> drawn_centred(HWND line, const std::wstring& text) {
  RECT rect{};
  ::GetClientRect(line, &rect);
  HDC window_dc = ::GetDC(line);
  HDC memory = ::CreateCompatibleDC(window_dc);
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), rect.right, -rect.bottom, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ previous = ::SelectObject(memory, bitmap);
  ::FillRect(memory, &rect, ::GetSysColorBrush(COLOR_BTNFACE));
  HGDIOBJ font = ::SelectObject(memory, reinterpret_cast<HFONT>(::SendMessageW(line, WM_GETFONT, 0, 0)));
  ::SetBkMode(memory, TRANSPARENT);
  ::SetTextColor(memory, ::GetSysColor(COLOR_WINDOWTEXT));
  ::DrawTextW(memory, text.c_str(), static_cast<int>(text.size()), &rect, DT_CENTER | DT_NOPREFIX);
  ::GdiFlush();
  const auto* first = static_cast<const std::uint32_t*>(bits);
  std::vector<std::uint32_t> pixels(first, first + static_cast<std::size_t>(rect.right) * rect.bottom);
  for (std::uint32_t& pixel : pixels) pixel &= 0xFFFFFF;
  ::SelectObject(memory, font);
  ::SelectObject(memory, previous);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(line, window_dc);
  return pixels;
}

TEST_F(Win32Window, a_long_error_shows_its_beginning_and_its_cause_at_the_end_and_its_tooltip_is_whole) {
  UpdaterApp& app = build();
  ::SetWindowPos(app.root, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
  ::UpdateWindow(app.root);
  pump();
  const auto tip = [&] {
    std::wstring text(4096, L'\0');
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = app.root;
    tool.uId = reinterpret_cast<UINT_PTR>(app.window().status_line);
    tool.lpszText = text.data();
    ::SendMessageW(app.window().status_tip, TTM_GETTEXTW, text.size(), reinterpret_cast<LPARAM>(&tool));
    return platform::utf8_from_utf16(text.c_str());
  };
  const std::string prefix = "Error: Request to https://127.0.0.1:443/";
  const std::string cause = "the server's certificate does not chain to a trusted root";
  const std::string long_error = prefix + test::window_access_key + "/manifest.json failed: " + cause;
  app.update_ui(long_error);
  pump();
  ::UpdateWindow(app.root);
  HWND line = app.window().status_line;
  ASSERT_EQ(status(), long_error) << "the text itself stays whole";
  EXPECT_EQ(tip(), long_error);
  const RECT place = placed(line);
  EXPECT_GE(place.left, 0);
  EXPECT_LE(place.right, client_size(app.root).cx) << "within the window";

  // The pixels on screen are those of the text's beginning and its end with
  // the ellipsis between them, drawn whole by the line's font.
  const std::vector<std::uint32_t> shown = status_pixels(line, false);
  std::vector<std::uint32_t> on_screen = shown;
  for (std::uint32_t& pixel : on_screen) pixel &= 0xFFFFFF;
  const std::wstring drawn = app.window().status_shown();
  const std::string drawn_text = platform::utf8_from_utf16(drawn);
  EXPECT_TRUE(drawn_text.starts_with("Error: Request")) << drawn_text;
  EXPECT_TRUE(drawn_text.ends_with("does not chain to a trusted root")) << drawn_text;
  EXPECT_NE(drawn_text.find("\u2026"), std::string::npos) << drawn_text;
  EXPECT_EQ(on_screen, drawn_centred(line, drawn));
  EXPECT_NE(on_screen, drawn_centred(line, platform::utf16_from_utf8_replacing(long_error)));

  app.update_ui(up_to_date);
  pump();
  EXPECT_EQ(tip(), "") << "a text shown whole has no tooltip";
  EXPECT_EQ(platform::utf8_from_utf16(app.window().status_shown()), up_to_date);
}

TEST_F(Win32Window, tasks_posted_after_the_window_is_gone_are_freed_not_run) {
  UpdaterApp& app = build();
  const std::shared_ptr<win32::Win32UiThread> ui_thread = app.window().ui_thread();
  auto witness = std::make_shared<int>(0);
  int ran = 0;
  // Tasks queued while the window stood, a delayed one among them, and the
  // window then destroyed before the queue reaches them.
  ui_thread->post([witness, &ran] { ++ran; });
  ui_thread->post_after(std::chrono::milliseconds(1), [witness, &ran] { ++ran; });
  ::DestroyWindow(app.root);
  EXPECT_FALSE(app.window().alive());
  std::thread([&] {
    ui_thread->post([witness, &ran] { ++ran; });
    ui_thread->run_and_wait([&ran] { ++ran; });
  }).join();
  pump();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(witness.use_count(), 1) << "every task freed";

  // The run's side of it: posts change nothing, reads answer as for no window.
  WindowPort& port = app.port();
  std::thread([&] {
    port.update_ui("after the window", 5, 10);
    port.post_error_dialog("Update blocked", "too late");
    EXPECT_EQ(port.selected_client(), "");
    EXPECT_EQ(port.progress_maximum(), 100);
  }).join();
  pump();
  EXPECT_TRUE(dialogs_.empty());
}

TEST_F(Win32Window, posted_tasks_run_in_order_on_the_ui_thread_never_at_once) {
  UpdaterApp& app = build();
  const DWORD ui_thread_id = ::GetCurrentThreadId();
  std::vector<int> order;
  bool on_ui_thread = true;
  app.window().ui_thread()->post([&] { order.push_back(0); });
  EXPECT_TRUE(order.empty()) << "posting never runs the task at once";
  std::atomic<bool> finished{false};
  int answered = 0;
  std::thread worker([&] {
    for (int i = 1; i <= 100; ++i)
      app.window().ui_thread()->post([&, i] {
        on_ui_thread = on_ui_thread && ::GetCurrentThreadId() == ui_thread_id;
        order.push_back(i);
      });
    app.window().ui_thread()->run_and_wait([&] { answered = static_cast<int>(order.size()); });
    finished = true;
  });
  EXPECT_TRUE(pump_until([&] { return finished.load(); }));
  worker.join();
  EXPECT_EQ(answered, 101) << "a read is answered after every change posted before it";
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(on_ui_thread);
}

TEST_F(Win32Window, the_delayed_close_destroys_the_window_after_its_delay) {
  UpdaterApp& app = build();
  const auto posted = std::chrono::steady_clock::now();
  std::thread([&] { app.port().post_close_after(std::chrono::milliseconds(300)); }).join();
  ASSERT_TRUE(pump_until([&] { return !app.window().alive(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - posted, std::chrono::milliseconds(290));
}

TEST_F(Win32Window, the_close_button_ends_the_message_loop) {
  for (const UINT close : {static_cast<UINT>(WM_CLOSE), static_cast<UINT>(WM_SYSCOMMAND)}) {
    UpdaterApp& app = build();
    // Sent by the loop's first turn, as the title bar's close button does.
    ::PostMessageW(app.root, close, close == WM_SYSCOMMAND ? SC_CLOSE : 0, 0);
    EXPECT_EQ(run_until_closed(app), 0) << "the program ends normally with no run in progress";
    EXPECT_FALSE(app.window().alive());
  }
}

// --- The selection ---------------------------------------------------------------

TEST_F(Win32Window, picking_an_entry_rewrites_the_settings_file_at_once) {
  UpdaterApp& app = build();
  const fs::path ini = config().SETTINGS_FILE;
  pick(1);
  pump();
  EXPECT_EQ(app.settings().client, "Borva.Main");
  EXPECT_EQ(load_settings().client, "Borva.Main");

  // The entry already shown: the file is written again.
  fs::remove(ini);
  pick(1);
  pump();
  EXPECT_TRUE(fs::exists(ini));
  EXPECT_EQ(load_settings().client, "Borva.Main");

  // Moving through the open list is no pick; closing it on an entry is.
  HWND combo = app.mode_combo;
  ::SendMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
  pump();
  ::SendMessageW(combo, CB_SETCURSEL, 2, 0);
  ::SendMessageW(app.root, WM_COMMAND, MAKEWPARAM(win32::SelectorId, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(combo));
  pump();
  EXPECT_EQ(load_settings().client, "Borva.Main");
  ::SendMessageW(app.root, WM_COMMAND, MAKEWPARAM(win32::SelectorId, CBN_SELENDOK),
                 reinterpret_cast<LPARAM>(combo));
  ::SendMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);
  pump();
  EXPECT_EQ(load_settings().client, "Borva.Test");
}

TEST_F(Win32Window, the_run_reads_the_name_shown_when_the_button_was_pressed) {
  // Only Borva.Main's folder exists: a run of any other client fails.
  const std::string key_b(64, 'b');
  const std::string text = ordered_json::object().dump();
  server_.serve("/" + key_b + "/manifest.json", text);
  server_.serve("/" + key_b + "/manifest.json.sig", keys_.sign_hex(text));
  build();
  pick(1);
  pump();
  run_update();
  EXPECT_EQ(status(), "Client 'Borva.Main' is up to date! Ready to play.");
}

// --- Runs --------------------------------------------------------------------------

TEST_F(Win32Window, a_successful_run_hands_back_every_control_and_enables_play) {
  test::publish_game(server_, keys_);
  UpdaterApp& app = build();
  click(win32::UpdateId);
  EXPECT_EQ(states(), (States{false, false, false})) << "disabled before the press returns";
  click(win32::UpdateId);  // a disabled button ignores the press
  ASSERT_TRUE(pump_until([&] { return !app.run_in_progress(); }));
  pump();
  EXPECT_EQ(status(), up_to_date);
  EXPECT_EQ(progress_range(), (std::pair<int, int>{0, 2}));
  EXPECT_EQ(progress_value(), 2);
  EXPECT_EQ(states(), (States{true, true, true}));
  EXPECT_EQ(dir_.read("data/b.bin"), "content of data/b.bin");
  std::size_t manifest_requests = 0;
  for (const auto& request : server_.requests())
    manifest_requests += request.target == test::in_client_folder("manifest.json");
  EXPECT_EQ(manifest_requests, 1u) << "one run only";
  EXPECT_TRUE(dialogs_.empty());

  // Play is enabled although the game executable is still missing.
  click(win32::PlayId);
  EXPECT_EQ(dialogs_,
            (std::vector<ShownDialog>{{"Error", "Game executable not found:\n" + config().GAME_EXE}}));
  EXPECT_TRUE(app.window().alive()) << "the window stays open";
  EXPECT_EQ(states(), (States{true, true, true}));
}

TEST_F(Win32Window, a_refused_manifest_blocks_the_update_with_a_dialog) {
  test::publish_manifest(server_, keys_, ordered_json{{"a.txt", {{"hash", get_md5_bytes("a")}}}}.dump(),
                         false);
  make_game_exe();
  build();
  EXPECT_TRUE(::IsWindowEnabled(control(win32::PlayId)));
  run_update();
  const std::string message =
      "manifest.json: signature verification failed - refusing to use it. The server may be compromised, or "
      "the signing keys are out of sync.";
  EXPECT_EQ(status(), "Security error: " + message);
  EXPECT_EQ(dialogs_, (std::vector<ShownDialog>{{"Update blocked", message}}));
  EXPECT_EQ(states(), (States{true, false, true})) << "Play stays disabled after a refusal";
}

TEST_F(Win32Window, a_failed_run_leaves_play_disabled) {
  test::publish_manifest(server_, keys_, "[1, 2]");
  make_game_exe();
  build();
  run_update();
  EXPECT_EQ(status(), "Error: The manifest is not a JSON object but an array");
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_EQ(states(), (States{true, false, true}));
}

// The real message box, as the player sees it: modal over the window, the
// error icon, the title, the text and one OK button.
TEST_F(Win32Window, the_error_box_shows_the_error_icon_over_the_window) {
  app_ = std::make_unique<UpdaterApp>();  // the product's own dialog
  struct Seen {
    std::string title, text;
    bool error_icon = false;
    bool owner_disabled = false;
    int buttons = 0;
  };
  static Seen seen;
  static HWND owner;
  seen = {};
  owner = app_->root;
  // Runs inside the message box's own loop: reads the box and presses OK.
  const UINT_PTR timer = ::SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR, DWORD) {
    HWND box = nullptr;
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND window, LPARAM found) {
          wchar_t name[16] = {};
          ::GetClassNameW(window, name, 16);
          if (std::wstring(name) == L"#32770" && ::IsWindowVisible(window)) {
            *reinterpret_cast<HWND*>(found) = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&box));
    if (!box || !seen.title.empty()) return;
    seen.title = text_of(box);
    seen.owner_disabled = !::IsWindowEnabled(owner);
    const HICON error_icon = ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_ERROR));
    for (HWND child = ::GetWindow(box, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
      wchar_t name[16] = {};
      ::GetClassNameW(child, name, 16);
      const std::wstring kind(name);
      const auto style = ::GetWindowLongPtrW(child, GWL_STYLE);
      if (kind == L"Static" && (style & SS_TYPEMASK) == SS_ICON)
        seen.error_icon = reinterpret_cast<HICON>(::SendMessageW(child, STM_GETICON, 0, 0)) == error_icon;
      else if (kind == L"Static" && seen.text.empty())
        seen.text = text_of(child);
      else if (kind == L"Button")
        ++seen.buttons;
    }
    ::SendMessageW(box, WM_COMMAND, IDOK, 0);
  });
  std::thread([&] { app_->port().post_error_dialog("Update blocked", "two\nlines & more"); }).join();
  ASSERT_TRUE(pump_until([&] { return !seen.title.empty(); }));
  ::KillTimer(nullptr, timer);
  EXPECT_EQ(seen.title, "Update blocked");
  EXPECT_EQ(seen.text, "two\nlines & more");
  EXPECT_TRUE(seen.error_icon);
  EXPECT_TRUE(seen.owner_disabled) << "modal over the main window";
  EXPECT_EQ(seen.buttons, 1);
  EXPECT_TRUE(app_->window().alive());
}

// --- The keyboard --------------------------------------------------------------------

// Dispatches this thread's messages as the window's own loop does, through
// the dialog manager, until `done` holds.
bool pump_dialog_until(HWND root, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) continue;
      if (::IsWindow(root) && ::IsDialogMessageW(root, &message)) continue;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

// Makes `root` the active window again, should the window of a test that
// runs beside this one have taken that from it: the focus then comes back
// to the control that is to have it.
bool activate(HWND root) {
  if (::GetActiveWindow() != root) ::SetForegroundWindow(root);
  return pump_dialog_until(root, [&] { return ::GetActiveWindow() == root; });
}

// A key pressed and let go on the control with the focus.
void press_key(HWND root, UINT key) {
  activate(root);
  HWND focus = ::GetFocus();
  ::PostMessageW(focus, WM_KEYDOWN, key, 1);
  ::PostMessageW(focus, WM_KEYUP, key, 1 | (1u << 30) | (1u << 31));
  pump_dialog_until(root, [] { return true; });
}

TEST_F(Win32Window, check_for_updates_has_the_focus_and_the_keyboard_works_after_a_run) {
  test::publish_game(server_, keys_);
  UpdaterApp& app = build();
  ::ShowWindow(app.root, SW_SHOWNORMAL);
  ASSERT_TRUE(activate(app.root));
  EXPECT_EQ(::GetFocus(), control(win32::UpdateId)) << "at start";

  // Space starts a run; afterwards the focus is back on the button.
  press_key(app.root, VK_SPACE);
  ASSERT_TRUE(pump_dialog_until(app.root, [&] { return !app.run_in_progress(); }));
  pump_dialog_until(app.root, [] { return true; });
  EXPECT_EQ(status(), up_to_date);
  ASSERT_TRUE(activate(app.root));
  ASSERT_EQ(::GetFocus(), control(win32::UpdateId)) << "after the run";

  // Tab reaches Play, and Enter presses it: the game is missing.
  press_key(app.root, VK_TAB);
  ASSERT_TRUE(activate(app.root));
  ASSERT_EQ(::GetFocus(), control(win32::PlayId));
  press_key(app.root, VK_RETURN);
  EXPECT_EQ(dialogs_,
            (std::vector<ShownDialog>{{"Error", "Game executable not found:\n" + config().GAME_EXE}}));
}

TEST_F(Win32Window, after_a_failed_run_the_focus_on_play_goes_to_check_for_updates) {
  test::publish_manifest(server_, keys_, "[1, 2]");
  make_game_exe();
  UpdaterApp& app = build();
  ::ShowWindow(app.root, SW_SHOWNORMAL);
  ASSERT_TRUE(activate(app.root));
  ::SetFocus(control(win32::PlayId));
  click(win32::UpdateId);
  ASSERT_TRUE(pump_dialog_until(app.root, [&] { return !app.run_in_progress(); }));
  pump_dialog_until(app.root, [] { return true; });
  EXPECT_FALSE(::IsWindowEnabled(control(win32::PlayId)));
  ASSERT_TRUE(activate(app.root));
  EXPECT_EQ(::GetFocus(), control(win32::UpdateId));
  // The run that Space starts may fail and hand the button back before the
  // press returns, so it shows in the server's requests, not in the button.
  const auto manifest_requests = [&] {
    std::size_t count = 0;
    for (const auto& request : server_.requests())
      count += request.target == test::in_client_folder("manifest.json");
    return count;
  };
  ASSERT_EQ(manifest_requests(), 1u);
  press_key(app.root, VK_SPACE);
  ASSERT_TRUE(pump_dialog_until(app.root, [&] { return !app.run_in_progress(); }));
  EXPECT_EQ(manifest_requests(), 2u) << "Space pressed the button";
}

// --- Play ------------------------------------------------------------------------------

TEST_F(Win32Window, play_starts_the_game_from_its_folder_and_closes_the_window) {
  reconfigure([](Config& c) { c.GAME_EXE_RELATIVE_PATH = "game folder\\the game.exe"; });
  fs::create_directories(fs::path(config().GAME_EXE).parent_path());
  fs::copy_file(UPDATER_LAUNCH_PROBE, fs::path(config().GAME_EXE));
  const fs::path before = fs::current_path();
  UpdaterApp& app = build();
  EXPECT_TRUE(::IsWindowEnabled(control(win32::PlayId)));
  click(win32::PlayId);
  EXPECT_FALSE(app.window().alive()) << "closed at once, without waiting for the game";
  const fs::path game_folder = fs::path(config().GAME_EXE).parent_path();
  std::ofstream(game_folder / "go") << "";
  EXPECT_TRUE(pump_until([&] { return fs::exists(game_folder / "probe.txt"); }));
  fs::current_path(before);
  EXPECT_TRUE(dialogs_.empty());
}

TEST_F(Win32Window, a_game_that_cannot_be_started_is_shown_in_the_status_line_and_the_window_stays) {
  // A file that the shell has no program for.
  reconfigure([](Config& c) { c.GAME_EXE_RELATIVE_PATH = "system\\orvanel.unknown-type"; });
  make_game_exe();
  const fs::path before = fs::current_path();
  UpdaterApp& app = build();
  ASSERT_TRUE(::IsWindowEnabled(control(win32::PlayId)));
  click(win32::PlayId);
  pump();
  fs::current_path(before);
  EXPECT_TRUE(app.window().alive()) << "the window stays open";
  EXPECT_EQ(status(), "Error: Could not start " + config().GAME_EXE +
                          ": no program is associated with this kind of file");
  EXPECT_EQ(states(), (States{true, true, true}));
  EXPECT_TRUE(dialogs_.empty());
}

}  // namespace
}  // namespace updater
