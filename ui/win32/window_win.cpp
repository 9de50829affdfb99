#include "ui/win32/window.hpp"

// windows.h before the headers that build on it.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/deployment.hpp"
#include "platform/utf8.hpp"
#include "ui/stack_layout.hpp"
#include "ui/win32/banner.hpp"

namespace updater::win32 {

namespace {

// The selection of the player, saved once for each pick however many
// notifications the drop-down list sends for it.
constexpr UINT message_pick = WM_APP + 3;

// The deployment's own, so that two deployments' updaters are told apart.
constexpr const wchar_t* window_class_name = deployment::window_class;

constexpr DWORD window_style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD window_ex_style = 0;

int clamp_to_int(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, 0, 1 << 24)); }

// The per-monitor DPI functions of Windows 10, looked up so that an older
// Windows still starts (with the system DPI).
struct DpiFunctions {
  UINT(WINAPI* dpi_for_window)(HWND) = nullptr;
  BOOL(WINAPI* adjust_window_rect)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
  BOOL(WINAPI* system_parameters)(UINT, UINT, PVOID, UINT, UINT) = nullptr;
  int(WINAPI* system_metrics)(int, UINT) = nullptr;

  DpiFunctions() {
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    if (!user32) return;
    load(user32, "GetDpiForWindow", dpi_for_window);
    load(user32, "AdjustWindowRectExForDpi", adjust_window_rect);
    load(user32, "SystemParametersInfoForDpi", system_parameters);
    load(user32, "GetSystemMetricsForDpi", system_metrics);
  }

  template <typename F>
  static void load(HMODULE module, const char* name, F& function) {
    function = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  }
};

const DpiFunctions& dpi_functions() {
  static const DpiFunctions functions;
  return functions;
}

UINT window_dpi(HWND window) {
  if (dpi_functions().dpi_for_window) {
    const UINT dpi = dpi_functions().dpi_for_window(window);
    if (dpi > 0) return dpi;
  }
  HDC dc = ::GetDC(nullptr);
  const int dpi = dc ? ::GetDeviceCaps(dc, LOGPIXELSY) : 96;
  if (dc) ::ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

int system_metric(int index, UINT dpi) {
  if (dpi_functions().system_metrics) return dpi_functions().system_metrics(index, dpi);
  return ::GetSystemMetrics(index);
}

// The system's message font at `dpi`.
HFONT make_message_font(UINT dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  bool got = false;
  if (dpi_functions().system_parameters)
    got = dpi_functions().system_parameters(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi);
  if (!got) {
    got = ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
    if (got)
      metrics.lfMessageFont.lfHeight = ::MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi), 96);
  }
  if (got) {
    if (HFONT font = ::CreateFontIndirectW(&metrics.lfMessageFont)) return font;
  }
  return static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
}

// The font's average character width and line height, and the size of
// texts in it.
class FontMeasure {
 public:
  FontMeasure(HWND window, HFONT font) : window_(window), dc_(::GetDC(window)) {
    previous_ = ::SelectObject(dc_, font);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(dc_, &metrics);
    average_char = std::max<int>(1, metrics.tmAveCharWidth);
    line = std::max<int>(1, metrics.tmHeight + metrics.tmExternalLeading);
  }
  ~FontMeasure() {
    ::SelectObject(dc_, previous_);
    ::ReleaseDC(window_, dc_);
  }
  FontMeasure(const FontMeasure&) = delete;
  FontMeasure& operator=(const FontMeasure&) = delete;

  // Lines broken at line feeds only; an empty text is one line high.
  SIZE text(const std::wstring& text) const {
    RECT rect{0, 0, 1 << 20, 1 << 20};
    if (text.empty()) return {0, line};
    ::DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &rect,
                DT_CALCRECT | DT_NOPREFIX | DT_CENTER);
    return {rect.right - rect.left, std::max<LONG>(line, rect.bottom - rect.top)};
  }

  int average_char = 1;
  int line = 1;

 private:
  HWND window_;
  HDC dc_;
  HGDIOBJ previous_;
};

std::wstring window_text(HWND window) {
  const int length = ::GetWindowTextLengthW(window);
  std::wstring text(static_cast<std::size_t>(std::max(0, length)) + 1, L'\0');
  const int got = ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(std::max(0, got)));
  return text;
}

HWND make_control(HWND parent, const wchar_t* class_name, const std::wstring& text, DWORD style, int id) {
  return ::CreateWindowExW(0, class_name, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr),
                           nullptr);
}

// The status line as its tooltip's one tool.
TTTOOLINFOW status_tool(HWND root, HWND line, UINT flags, wchar_t* text) {
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof(tool);
  tool.uFlags = flags;
  tool.hwnd = root;
  tool.uId = reinterpret_cast<UINT_PTR>(line);
  tool.lpszText = text;
  return tool;
}

bool window_class_registered() {
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof(existing);
  return ::GetClassInfoExW(::GetModuleHandleW(nullptr), window_class_name, &existing) != FALSE;
}

}  // namespace

void show_error_message_box(HWND owner, const std::wstring& title, const std::wstring& text) {
  ::MessageBoxW(owner, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

// --- Posting -------------------------------------------------------------------

Win32UiThread::Win32UiThread() : thread_id_(::GetCurrentThreadId()) {}

Win32UiThread::~Win32UiThread() = default;

void Win32UiThread::post(std::function<void()> task) {
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  HWND target = target_.load();
  // A window destroyed meanwhile refuses the message: the task is freed here.
  if (target && ::PostMessageW(target, message_task, 0, reinterpret_cast<LPARAM>(owned.get())))
    owned.release();
}

void Win32UiThread::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  post([this, delay, task = std::move(task)]() mutable {
    HWND target = target_.load();
    if (!target) return;
    const UINT_PTR id = next_timer_++;
    const auto ms =
        static_cast<UINT>(std::clamp<long long>(delay.count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
    if (::SetTimer(target, id, ms, nullptr)) timers_.emplace(id, std::move(task));
  });
}

void Win32UiThread::run_and_wait(const std::function<void()>& read) {
  if (::GetCurrentThreadId() == thread_id_) {
    read();
    return;
  }
  // The read is a task like any other, so that it is answered after every
  // change posted before it. The waiter wakes when the task is gone: run,
  // or freed because the window is gone.
  class Wake {
   public:
    explicit Wake(HANDLE event) : event_(event) {}
    ~Wake() { ::SetEvent(event_); }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

   private:
    HANDLE event_;
  };
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return;
  post([wake = std::make_shared<Wake>(event), &read] { read(); });
  ::WaitForSingleObject(event, INFINITE);
  ::CloseHandle(event);
}

void Win32UiThread::attach(HWND window) { target_.store(window); }

void Win32UiThread::detach(HWND window) {
  target_.store(nullptr);
  MSG message;
  while (::PeekMessageW(&message, window, message_task, message_task, PM_REMOVE | PM_NOYIELD)) {
    // PeekMessage hands out the end of the loop whatever its filter says:
    // it is put back for the loop to see.
    if (message.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(message.wParam));
      break;
    }
    if (message.message == message_task) delete reinterpret_cast<std::function<void()>*>(message.lParam);
  }
  for (const auto& [id, task] : timers_) ::KillTimer(window, id);
  timers_.clear();
}

void Win32UiThread::run_posted(LPARAM task) {
  const std::unique_ptr<std::function<void()>> owned(reinterpret_cast<std::function<void()>*>(task));
  if (owned && *owned) (*owned)();
}

void Win32UiThread::fire_timer(HWND window, UINT_PTR id) {
  const auto found = timers_.find(id);
  if (found == timers_.end()) return;
  ::KillTimer(window, id);
  const std::function<void()> task = std::move(found->second);
  timers_.erase(found);
  if (task) task();
}

// --- The view ----------------------------------------------------------------

class Win32Window::View final : public WindowView {
 public:
  explicit View(Win32Window& app) : app_(app) {}

  void set_title(const std::string& title) override {
    if (app_.root) ::SetWindowTextW(app_.root, platform::utf16_from_utf8_replacing(title).c_str());
  }

  void set_selector(const std::vector<std::string>& entries, const std::string& shown) override {
    HWND combo = app_.mode_combo;
    if (!app_.root || !combo) return;
    ::SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    LRESULT shown_index = CB_ERR;
    for (const std::string& entry : entries) {
      const std::wstring text = platform::utf16_from_utf8_replacing(entry);
      const LRESULT index = ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
      if (entry == shown && shown_index == CB_ERR) shown_index = index;
    }
    ::SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(shown_index), 0);
    // A name that the table lacks is shown all the same, greyed, in the
    // place of a selection.
    const std::wstring cue =
        shown_index == CB_ERR ? platform::utf16_from_utf8_replacing(shown) : std::wstring();
    ::SendMessageW(combo, CB_SETCUEBANNER, 0, reinterpret_cast<LPARAM>(cue.c_str()));
  }

  void set_status_text(const std::string& text) override {
    if (!app_.root) return;
    ::SetWindowTextW(app_.status_line, platform::utf16_from_utf8_replacing(text).c_str());
    app_.layout();
    // The line's new size and place carry the old picture along; only all
    // of it painted afresh shows the new text whole.
    ::RedrawWindow(app_.status_line, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME);
  }

  void set_progress_range(int minimum, int maximum) override {
    range_ = {minimum, maximum};
    filling_ = false;
    if (app_.root) ::SendMessageW(app_.progress, PBM_SETRANGE32, static_cast<WPARAM>(minimum), maximum);
  }

  void set_progress_value(int value) override {
    if (!app_.root) return;
    if (filling_) {
      filling_ = false;
      ::SendMessageW(app_.progress, PBM_SETRANGE32, static_cast<WPARAM>(range_.first), range_.second);
    }
    ::SendMessageW(app_.progress, PBM_SETPOS, static_cast<WPARAM>(value), 0);
  }

  // The control draws only a position within its own range: between two
  // values it holds a range of progress_fill_scale parts and the fill as its
  // position, and the next value set brings the range last set back.
  void set_progress_fill(int fill) override {
    if (!app_.root) return;
    if (!filling_) {
      filling_ = true;
      ::SendMessageW(app_.progress, PBM_SETRANGE32, 0, progress_fill_scale);
    }
    ::SendMessageW(app_.progress, PBM_SETPOS, static_cast<WPARAM>(fill), 0);
  }

  void set_enabled(Control control, bool enabled) override {
    if (!app_.root) return;
    // An enabled drop-down list is the selector's read-only state: the
    // player picks from the list and cannot type.
    if (HWND window = control_window(control)) ::EnableWindow(window, enabled ? TRUE : FALSE);
  }

  std::optional<Control> focused() const override {
    if (!app_.root) return std::nullopt;
    // While another window is active, the control that gets it back.
    const HWND focus = ::GetActiveWindow() == app_.root ? ::GetFocus() : app_.focus_;
    if (!focus) return std::nullopt;
    for (const Control control : {Control::Update, Control::Play, Control::Selector}) {
      if (focus == control_window(control)) return control;
    }
    return std::nullopt;
  }

  void set_focus(Control control) override {
    if (!app_.root) return;
    app_.focus_ = control_window(control);
    if (::GetActiveWindow() == app_.root) ::SetFocus(app_.focus_);
  }

  void show_error_box(const std::string& title, const std::string& text) override {
    if (app_.root && app_.options_.error_dialog)
      app_.options_.error_dialog(app_.root, platform::utf16_from_utf8_replacing(title),
                                 platform::utf16_from_utf8_replacing(text));
  }

  void close() override {
    if (app_.root) ::DestroyWindow(app_.root);
  }

 private:
  HWND control_window(Control control) const {
    switch (control) {
      case Control::Update:
        return app_.btn_update;
      case Control::Play:
        return app_.btn_play;
      case Control::Selector:
        return app_.mode_combo;
    }
    return nullptr;
  }

  Win32Window& app_;
  std::pair<int, int> range_{0, default_progress_maximum};  // as last set
  bool filling_ = false;                                    // the control holds a fill
};

// --- The window ----------------------------------------------------------------

Win32Window::Win32Window(WindowHandlers handlers, UpdaterAppOptions options)
    : handlers_(std::move(handlers)),
      options_(std::move(options)),
      module_(options_.resources ? options_.resources : ::GetModuleHandleW(nullptr)),
      ui_thread_(std::make_shared<Win32UiThread>()) {
  const Config& cfg = config();
  INITCOMMONCONTROLSEX controls{sizeof(controls),
                                ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_TAB_CLASSES};
  ::InitCommonControlsEx(&controls);

  if (!window_class_registered()) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &Win32Window::window_proc;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.hIcon = ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window_class.lpszClassName = window_class_name;
    ::RegisterClassExW(&window_class);
  }

  root = ::CreateWindowExW(window_ex_style, window_class_name, L"", window_style, CW_USEDEFAULT,
                           CW_USEDEFAULT, clamp_to_int(cfg.WINDOW_WIDTH), clamp_to_int(cfg.WINDOW_HEIGHT),
                           nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
  if (!root) throw std::runtime_error("the main window cannot be created");
  ui_thread_->attach(root);
  dpi_ = window_dpi(root);
  placeholder_brush_ = ::CreateSolidBrush(
      RGB(window_layout::placeholder_grey, window_layout::placeholder_grey, window_layout::placeholder_grey));

  // The icon; any failure keeps the class's default.
  icon_big_ = load_icon(cfg.ICON_FILE, module_, system_metric(SM_CXICON, dpi_));
  icon_small_ = load_icon(cfg.ICON_FILE, module_, system_metric(SM_CXSMICON, dpi_));
  if (icon_big_) ::SendMessageW(root, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_big_));
  if (icon_small_ || icon_big_)
    ::SendMessageW(root, WM_SETICON, ICON_SMALL,
                   reinterpret_cast<LPARAM>(icon_small_ ? icon_small_ : icon_big_));

  bg_image = _load_banner();
  create_controls();
  mode_var.control = mode_combo;
  status_var.control = status_line;

  view_ = std::make_unique<View>(*this);
  // Laid out again as the status text is set.
  apply_dpi(dpi_);
}

Win32Window::~Win32Window() {
  if (root) ::DestroyWindow(root);
  if (banner_bitmap_) ::DeleteObject(banner_bitmap_);
  if (font_) ::DeleteObject(font_);
  if (placeholder_brush_) ::DeleteObject(placeholder_brush_);
  if (icon_small_) ::DestroyIcon(icon_small_);
  if (icon_big_) ::DestroyIcon(icon_big_);
}

std::optional<banner::Pixels> Win32Window::_load_banner() const {
  const Config& cfg = config();
  return load_banner(cfg.BANNER_FILE, module_, cfg.BANNER_WIDTH, cfg.BANNER_HEIGHT);
}

void Win32Window::create_controls() {
  if (bg_image) {
    banner_slot = make_control(root, L"STATIC", L"", SS_OWNERDRAW, BannerId);
  } else {
    banner_slot =
        make_control(root, L"STATIC", platform::utf16_from_utf8_replacing(window_strings::banner_placeholder),
                     SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX, BannerId);
  }
  client_label =
      make_control(root, L"STATIC", platform::utf16_from_utf8_replacing(window_strings::client_label),
                   SS_LEFTNOWORDWRAP | SS_NOPREFIX, ClientLabelId);
  mode_combo = make_control(root, WC_COMBOBOXW, L"", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, SelectorId);
  // Drawn by the window, which shows what fits of its text; SS_NOTIFY: the
  // line takes the mouse, so that its tooltip sees it.
  status_line = make_control(root, L"STATIC", L"", SS_OWNERDRAW | SS_NOTIFY, StatusId);
  status_tip =
      ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0,
                        0, 0, 0, root, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  TTTOOLINFOW tool = status_tool(root, status_line, TTF_IDISHWND | TTF_SUBCLASS, const_cast<wchar_t*>(L""));
  ::SendMessageW(status_tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  ::SendMessageW(status_tip, TTM_SETMAXTIPWIDTH, 0, clamp_to_int(config().WINDOW_WIDTH));
  progress = make_control(root, PROGRESS_CLASSW, L"", 0, ProgressId);
  btn_update =
      make_control(root, L"BUTTON", platform::utf16_from_utf8_replacing(window_strings::check_for_updates),
                   BS_PUSHBUTTON | WS_TABSTOP, UpdateId);
  btn_play = make_control(root, L"BUTTON", platform::utf16_from_utf8_replacing(window_strings::play),
                          BS_PUSHBUTTON | WS_TABSTOP, PlayId);
}

void Win32Window::apply_dpi(UINT dpi) {
  if (!root) return;
  dpi_ = dpi;
  HFONT font = make_message_font(dpi_);
  for (HWND control : {banner_slot, client_label, mode_combo, status_line, progress, btn_update, btn_play})
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  if (font_ && font_ != ::GetStockObject(DEFAULT_GUI_FONT)) ::DeleteObject(font_);
  font_ = font;
  make_banner_bitmap();

  // The client area, fixed: the configured size in pixels at 96 DPI.
  const Config& cfg = config();
  RECT rect{0, 0, ::MulDiv(clamp_to_int(cfg.WINDOW_WIDTH), static_cast<int>(dpi_), 96),
            ::MulDiv(clamp_to_int(cfg.WINDOW_HEIGHT), static_cast<int>(dpi_), 96)};
  if (dpi_functions().adjust_window_rect)
    dpi_functions().adjust_window_rect(&rect, window_style, FALSE, window_ex_style, dpi_);
  else
    ::AdjustWindowRectEx(&rect, window_style, FALSE, window_ex_style);
  ::SetWindowPos(root, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  layout();
  ::InvalidateRect(root, nullptr, TRUE);
}

void Win32Window::make_banner_bitmap() {
  if (banner_bitmap_) ::DeleteObject(banner_bitmap_);
  banner_bitmap_ = nullptr;
  banner_width_ = banner_height_ = 0;
  if (!bg_image) return;
  const banner::Pixels* shown = &*bg_image;
  std::optional<banner::Pixels> scaled;
  if (dpi_ != 96) {
    scaled = resample(*bg_image, ::MulDiv(bg_image->width, static_cast<int>(dpi_), 96),
                      ::MulDiv(bg_image->height, static_cast<int>(dpi_), 96));
    if (scaled) shown = &*scaled;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = shown->width;
  info.bmiHeader.biHeight = -shown->height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  banner_bitmap_ = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!banner_bitmap_ || !bits) return;
  std::copy(shown->data.begin(), shown->data.end(), static_cast<std::uint32_t*>(bits));
  banner_width_ = shown->width;
  banner_height_ = shown->height;
}

void Win32Window::layout() {
  if (!root || !font_) return;
  namespace lay = window_layout;
  const Config& cfg = config();
  const auto scale = [this](int pixels) { return ::MulDiv(pixels, static_cast<int>(dpi_), 96); };
  const FontMeasure measure(root, font_);

  SIZE banner_size{banner_width_, banner_height_};
  if (!bg_image) {
    const int lines = lay::placeholder_lines(cfg.BANNER_HEIGHT);
    // With no whole line the label keeps the height of its one line of text.
    banner_size = {lay::placeholder_chars * measure.average_char,
                   lines > 0 ? lines * measure.line : measure.line};
  }
  const SIZE label = measure.text(platform::utf16_from_utf8_replacing(window_strings::client_label));
  RECT field{};
  ::GetWindowRect(mode_combo, &field);
  const SIZE combo{lay::selector_chars * measure.average_char + system_metric(SM_CXVSCROLL, dpi_) + scale(8),
                   field.bottom - field.top};
  RECT client{};
  ::GetClientRect(root, &client);
  const std::wstring status_text = window_text(status_line);
  const int room = client.right - client.left;
  SIZE status = measure.text(status_text);
  // A run posts a status for every file: one that fits is measured once.
  status_shown_ = status_text;
  if (status.cx > room) {
    status_shown_ = platform::utf16_from_utf8_replacing(
        elide_status_line(platform::utf8_from_utf16(status_text), room, [&](std::string_view part) {
          return static_cast<int>(measure.text(platform::utf16_from_utf8_replacing(part)).cx);
        }));
    status = measure.text(status_shown_);
  }
  const SIZE bar{scale(lay::progress_length), measure.line + scale(6)};
  const SIZE button{lay::button_chars * measure.average_char + scale(12), measure.line + scale(10)};

  const int dpi = static_cast<int>(dpi_);
  const ClientRow client_row = place_client_row({label.cx, label.cy}, {combo.cx, combo.cy}, dpi);
  const ButtonRow button_row = place_button_row({button.cx, button.cy}, {button.cx, button.cy}, dpi);

  const std::vector<StackPlace> placed =
      place_stacked(client.right - client.left, 0,
                    {{{banner_size.cx, banner_size.cy}, scale(lay::banner_space)},
                     {client_row.size, scale(lay::client_row_space)},
                     {{status.cx, status.cy}, scale(lay::status_space)},
                     {{bar.cx, bar.cy}, scale(lay::progress_space)},
                     {button_row.size, scale(lay::button_row_space)}});

  const auto place = [](HWND control, int x, int y, int width, int height) {
    RECT now{};
    ::GetWindowRect(control, &now);
    ::MapWindowPoints(HWND_DESKTOP, ::GetParent(control), reinterpret_cast<POINT*>(&now), 2);
    if (now.left == x && now.top == y && now.right - now.left == width && now.bottom - now.top == height)
      return;
    ::SetWindowPos(control, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  };
  place(banner_slot, placed[0].x, placed[0].y, placed[0].width, placed[0].height);

  const StackPlace& row = placed[1];
  place(client_label, row.x + client_row.label.x, row.y + client_row.label.y, label.cx, label.cy);
  // The height given to a drop-down list is that of its open list; the
  // field keeps the height that its font gives it.
  const int list_height =
      combo.cy +
      8 * std::max<int>(measure.line, static_cast<int>(::SendMessageW(mode_combo, CB_GETITEMHEIGHT, 0, 0)));
  const int combo_x = row.x + client_row.selector.x;
  const int combo_y = row.y + client_row.selector.y;
  RECT now{};
  ::GetWindowRect(mode_combo, &now);
  ::MapWindowPoints(HWND_DESKTOP, root, reinterpret_cast<POINT*>(&now), 2);
  if (now.left != combo_x || now.top != combo_y || now.right - now.left != combo.cx)
    ::SetWindowPos(mode_combo, nullptr, combo_x, combo_y, combo.cx, list_height,
                   SWP_NOZORDER | SWP_NOACTIVATE);

  place(status_line, placed[2].x, placed[2].y, placed[2].width, placed[2].height);
  // A line cut to the window's width has the whole text as its tip; an
  // empty tip shows nothing.
  std::wstring tip = status_shown_ != status_text ? status_text : std::wstring();
  TTTOOLINFOW tool = status_tool(root, status_line, 0, tip.data());
  ::SendMessageW(status_tip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  place(progress, placed[3].x, placed[3].y, placed[3].width, placed[3].height);

  const StackPlace& buttons = placed[4];
  place(btn_update, buttons.x + button_row.update.x, buttons.y + button_row.update.y, button.cx, button.cy);
  place(btn_play, buttons.x + button_row.play.x, buttons.y + button_row.play.y, button.cx, button.cy);
}

void Win32Window::draw_banner(const DRAWITEMSTRUCT& item) const {
  ::FillRect(item.hDC, &item.rcItem, ::GetSysColorBrush(COLOR_BTNFACE));
  if (!banner_bitmap_) return;
  HDC source = ::CreateCompatibleDC(item.hDC);
  if (!source) return;
  HGDIOBJ previous = ::SelectObject(source, banner_bitmap_);
  // Premultiplied alpha: transparent parts show the window behind.
  const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  ::AlphaBlend(item.hDC, item.rcItem.left, item.rcItem.top, banner_width_, banner_height_, source, 0, 0,
               banner_width_, banner_height_, blend);
  ::SelectObject(source, previous);
  ::DeleteDC(source);
}

void Win32Window::draw_status(const DRAWITEMSTRUCT& item) const {
  ::FillRect(item.hDC, &item.rcItem, ::GetSysColorBrush(COLOR_BTNFACE));
  HGDIOBJ previous = ::SelectObject(item.hDC, font_);
  ::SetBkMode(item.hDC, TRANSPARENT);
  ::SetTextColor(item.hDC, ::GetSysColor(COLOR_WINDOWTEXT));
  RECT rect = item.rcItem;
  ::DrawTextW(item.hDC, status_shown_.c_str(), static_cast<int>(status_shown_.size()), &rect,
              DT_CENTER | DT_NOPREFIX);
  ::SelectObject(item.hDC, previous);
}

WindowView& Win32Window::view() { return *view_; }

std::optional<std::size_t> Win32Window::picked_entry() const {
  const LRESULT index = ::SendMessageW(mode_combo, CB_GETCURSEL, 0, 0);
  return index >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(index)) : std::nullopt;
}

std::string ControlText::get() const {
  return control ? platform::utf8_from_utf16(window_text(control)) : std::string();
}

void Win32Window::destroyed() {
  if (handlers_.window_destroyed) handlers_.window_destroyed();
  ui_thread_->detach(root);
}

LRESULT CALLBACK Win32Window::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* app = reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!app || !app->root) {
    if (message == message_task) delete reinterpret_cast<std::function<void()>*>(lparam);
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  try {
    return app->handle(message, wparam, lparam);
  } catch (...) {
    // A failing handler or task ends that handler only; the window goes on.
    return 0;
  }
}

LRESULT Win32Window::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case message_task:
      ui_thread_->run_posted(lparam);
      return 0;
    case message_pick:
      pick_pending_ = false;
      if (handlers_.on_client_changed) handlers_.on_client_changed();
      return 0;
    case WM_TIMER:
      ui_thread_->fire_timer(root, wparam);
      return 0;
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      // A disabled button ignores the player; a click message sent to it
      // directly (BM_CLICK) is ignored as well.
      if (id == UpdateId && code == BN_CLICKED) {
        if (::IsWindowEnabled(btn_update) && handlers_.start_update) handlers_.start_update();
      } else if (id == PlayId && code == BN_CLICKED) {
        if (::IsWindowEnabled(btn_play) && handlers_.play_game) handlers_.play_game();
      } else if (id == SelectorId && (code == CBN_SELENDOK || code == CBN_SELCHANGE)) {
        // A pick with the mouse reports both; moving through the open list
        // reports a change for each entry passed. One save per pick: when
        // the list has closed, at the next turn of the loop.
        const bool dropped = ::SendMessageW(mode_combo, CB_GETDROPPEDSTATE, 0, 0) != 0;
        if ((code == CBN_SELENDOK || !dropped) && !pick_pending_) {
          pick_pending_ = ::PostMessageW(root, message_pick, 0, 0) != 0;
        }
      }
      return 0;
    }
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      if (reinterpret_cast<HWND>(lparam) == banner_slot && !bg_image) {
        const COLORREF grey = RGB(window_layout::placeholder_grey, window_layout::placeholder_grey,
                                  window_layout::placeholder_grey);
        ::SetBkColor(dc, grey);
        return reinterpret_cast<LRESULT>(placeholder_brush_);
      }
      ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
      ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
      return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      if (item && item->CtlID == static_cast<UINT>(BannerId)) {
        draw_banner(*item);
        return TRUE;
      }
      if (item && item->CtlID == static_cast<UINT>(StatusId)) {
        draw_status(*item);
        return TRUE;
      }
      break;
    }
    case WM_ACTIVATE:
      // The focus that the window had goes with it and comes back with it;
      // at the first activation it goes to the control given it meanwhile.
      if (LOWORD(wparam) == WA_INACTIVE) {
        HWND focus = ::GetFocus();
        if (focus && ::GetParent(focus) == root) focus_ = focus;
      } else {
        HWND focus = focus_ && ::IsWindowEnabled(focus_) ? focus_ : nullptr;
        if (focus) {
          ::SetFocus(focus);
          return 0;
        }
      }
      break;
    case WM_DPICHANGED:
      apply_dpi(HIWORD(wparam));
      return 0;
    case WM_DESTROY:
      destroyed();
      ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      HWND window = root;
      // Whatever a worker posted while the window was being destroyed.
      ui_thread_->detach(window);
      root = nullptr;
      return ::DefWindowProcW(window, message, wparam, lparam);
    }
    default:
      break;
  }
  return ::DefWindowProcW(root, message, wparam, lparam);
}

int Win32Window::show_and_run() {
  ::ShowWindow(root, SW_SHOWNORMAL);
  ::UpdateWindow(root);
  MSG message{};
  for (;;) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(message.wParam);
    if (got < 0) return 0;
    // Tab and the arrow keys move between the controls as in a dialog.
    if (root && ::IsDialogMessageW(root, &message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

}  // namespace updater::win32
