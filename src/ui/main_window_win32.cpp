#include "ui/main_window_win32.h"

#include <windowsx.h>
#include <gdiplus.h>
#include <oleacc.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>

#include "platform/standard_error.h"
#include "platform/startup_trace.h"
#include "platform/system_error.h"
#include "platform/wide.h"
#include "support/format.h"
#include "support/overloaded.h"
#include "ui/accessibility_win32.h"
#include "ui/assets/asset_ids.h"
#include "ui/dpi_win32.h"
#include "ui/gdiplus_session_win32.h"
#include "ui/layered_bitmap_win32.h"
#include "ui/renderer_win32.h"
#include "ui/ui_poster_win32.h"

namespace kavrel {
namespace {

constexpr wchar_t kWindowClass[] = L"KavrelLauncherWindow";
constexpr UINT kWakeMessage = WM_APP + 1;    // tasks are waiting in the queue
constexpr UINT kRenderMessage = WM_APP + 2;  // something shown has changed
constexpr UINT_PTR kAnimationTimer = 1;
constexpr UINT_PTR kCloseTimer = 2;  // a close waits for the installation's frame
constexpr UINT kFrameMs = 15;

// The class is registered once and reused by later windows. A failure leaves the atom 0, so the
// next call tries again.
Status register_window_class(WNDPROC proc) {
  static ATOM atom = 0;
  if (atom) return success();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_LAUNCHER));
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_LAUNCHER), IMAGE_ICON,
                                             GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
  wc.lpszClassName = kWindowClass;
  atom = RegisterClassExW(&wc);
  if (!atom) {
    Error cause = last_os_error();
    return Error("注册窗口类失败", std::move(cause));
  }
  return success();
}

// Rounds to the nearest pixel, halves away from zero: 30 at scale 1.25 is 37.5 and becomes 38.
int physical(float logical, double scale) { return static_cast<int>(std::lround(logical * scale)); }

}  // namespace

MainWindow::MainWindow(Options options)
    : state_(std::move(options.clock)),
      diagnostic_(options.diagnostic ? std::move(options.diagnostic) : &write_stderr_line) {}

Result<std::shared_ptr<MainWindow>> MainWindow::create() { return create(Options{}); }

Result<std::shared_ptr<MainWindow>> MainWindow::create(Options options) {
  enable_dpi_awareness();
  KAVREL_TRY_ASSIGN(auto gdiplus, GdiplusSession::acquire());
  trace_startup("gdiplus");

  std::shared_ptr<MainWindow> window(new MainWindow(std::move(options)));
  window->gdiplus_ = std::move(gdiplus);
  window->renderer_ = std::make_unique<Renderer>();
  // Decoding the built-in background takes longer than creating the window (the first use of the
  // display under Wine): it is decoded meanwhile.
  window->renderer_->preload_asset(IDR_BACKGROUND_JPEG);

  KAVREL_TRY(register_window_class(&MainWindow::window_proc));
  trace_startup("window-class");
  window->com_ = initialize_com(COINIT_APARTMENTTHREADED);
  window->bitmap_ = std::make_unique<LayeredBitmap>();

  const std::wstring title = utf8_to_wide(kWindowTitle);
  HWND hwnd = CreateWindowExW(WS_EX_LAYERED | WS_EX_APPWINDOW, kWindowClass, title.c_str(),
                              WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, physical(kWindowWidth, 1),
                              physical(kWindowHeight, 1), nullptr, nullptr, GetModuleHandleW(nullptr),
                              window.get());
  if (!hwnd) {
    Error cause = last_os_error();
    return Error("创建窗口失败", std::move(cause));
  }
  window->queue_ = std::make_shared<UiTaskQueue>(hwnd, kWakeMessage);
  window->resize_for_dpi(window_dpi(hwnd), nullptr);
  // The built-in background fills the window (ui/main_window.cpp).
  window->renderer_->expect_asset_size(IDR_BACKGROUND_JPEG, physical(kWindowWidth, window->scale()),
                                       physical(kWindowHeight, window->scale()));
  window->accessible_ = create_window_accessible(
      [weak = std::weak_ptr<MainWindow>(window)]() -> std::optional<std::vector<AccessibleItem>> {
        if (std::shared_ptr<MainWindow> strong = weak.lock()) return strong->accessible_items();
        return std::nullopt;
      },
      hwnd);
  trace_startup("window-created");
  return window;
}

MainWindow::~MainWindow() {
  if (queue_) queue_->close();
  if (accessible_) disconnect_window_accessible(accessible_.get());
  accessible_.reset();
  if (hwnd_) {
    HWND hwnd = hwnd_;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);  // no more messages reach this object
    hwnd_ = nullptr;
    DestroyWindow(hwnd);
  }
  com_.reset();  // after the window and its accessible object
}

LRESULT CALLBACK MainWindow::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    // Set here because handle() needs the window handle before CreateWindowExW returns.
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // WM_GETMINMAXINFO comes before WM_NCCREATE, when no object is stored yet; messages sent by
  // DestroyWindow come after the destructor has cleared the slot.
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(msg, wp, lp);
}

// Takes physical client coordinates: at scale 1.25 the point (825, 25) becomes (660, 20), inside
// the minimise button. The GET_ macros keep the sign, which matters while the mouse is captured
// and left of or above the window.
Hit MainWindow::hit_at_client(LPARAM lp) const {
  const double s = scale();
  return hit_test(main_window_elements(), static_cast<float>(GET_X_LPARAM(lp) / s),
                  static_cast<float>(GET_Y_LPARAM(lp) / s));
}

LRESULT MainWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kWakeMessage:
      queue_->run_pending([this] { return !loop_ended_; });
      return 0;
    case kRenderMessage:
      render_posted_ = false;
      redraw();
      return 0;
    case WM_TIMER:
      if (wp == kAnimationTimer) {
        redraw();
        update_timer();
      }
      if (wp == kCloseTimer) close_when_allowed();
      return 0;
    case WM_NCHITTEST: {
      POINT pt{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      ScreenToClient(hwnd_, &pt);
      RECT client;
      GetClientRect(hwnd_, &client);
      if (!PtInRect(&client, pt)) return HTNOWHERE;
      const Hit hit = hit_at_client(MAKELPARAM(pt.x, pt.y));
      return hit.kind == HitKind::Drag ? HTCAPTION : HTCLIENT;
    }
    case WM_MOUSEMOVE: {
      const Hit hit = hit_at_client(lp);
      set_hovered(hit.kind == HitKind::Button ? hit.button : Button::None);
      if (!tracking_mouse_) {
        TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, hwnd_, 0};
        tracking_mouse_ = TrackMouseEvent(&track) != 0;
      }
      return 0;
    }
    case WM_MOUSELEAVE:
      tracking_mouse_ = false;
      set_hovered(Button::None);
      return 0;
    case WM_LBUTTONDOWN: {
      const Hit hit = hit_at_client(lp);
      pressed_ = hit.kind == HitKind::Button ? hit.button : Button::None;
      if (pressed_ != Button::None) SetCapture(hwnd_);
      return 0;
    }
    case WM_LBUTTONUP: {
      const Button pressed = pressed_;
      pressed_ = Button::None;
      if (GetCapture() == hwnd_) ReleaseCapture();
      const Hit hit = hit_at_client(lp);
      if (pressed == Button::None || hit.kind != HitKind::Button || hit.button != pressed) return 0;
      const auto callback = pressed == Button::Close ? close_clicked : minimize_clicked;
      if (callback) callback();
      return 0;
    }
    case WM_CAPTURECHANGED:
      pressed_ = Button::None;
      return 0;
    case WM_CLOSE:
      if (!close_requested || close_requested()) hide();
      return 0;
    case WM_NCLBUTTONDBLCLK:
      return 0;  // a double click on the title strip must not maximise the fixed-size window
    case WM_SYSCOMMAND:
      // No resizing, and no system menu (Alt+Space): the window has no menus. The taskbar's close
      // and minimise still arrive as SC_CLOSE and SC_MINIMIZE.
      if ((wp & 0xFFF0) == SC_MAXIMIZE || (wp & 0xFFF0) == SC_SIZE || (wp & 0xFFF0) == SC_KEYMENU) return 0;
      break;
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP:
    case WM_CONTEXTMENU:
      return 0;  // a right click on the title strip would open the system menu
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      const POINT size{physical(logical_width_, scale()), physical(logical_height_, scale())};
      info->ptMinTrackSize = info->ptMaxTrackSize = size;
      return 0;
    }
    case WM_DPICHANGED:
      resize_for_dpi(HIWORD(wp), reinterpret_cast<const RECT*>(lp));
      redraw(true);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      ValidateRect(hwnd_, nullptr);  // the content comes from UpdateLayeredWindow
      return 0;
    case WM_GETOBJECT:
      if (static_cast<DWORD>(lp) == static_cast<DWORD>(OBJID_CLIENT) && accessible_)
        return LresultFromObject(IID_IAccessible, wp, accessible_.get());
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

// Resizes only the window; the bitmap follows in the next render(). A DPI of 0 counts as 96. A
// suggested rectangle also moves the window, otherwise its position is kept.
void MainWindow::resize_for_dpi(UINT dpi, const RECT* suggested) {
  dpi_ = dpi ? dpi : 96;
  const int w = physical(logical_width_, scale()), h = physical(logical_height_, scale());
  if (suggested) {
    SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
  } else {
    SetWindowPos(hwnd_, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void MainWindow::set_logical_size(float width, float height) {
  logical_width_ = width;
  logical_height_ = height;
  resize_for_dpi(dpi_, nullptr);
  changed();
}

// Several changes in a row cost one frame, since no second message is posted while one is pending.
// The flag is set only when posting worked, so after a failure the next change tries again.
void MainWindow::changed() {
  if (hwnd_ && !render_posted_ && PostMessageW(hwnd_, kRenderMessage, 0, 0)) render_posted_ = true;
  update_timer();
}

// Acts only when the state starts or stops animating. If SetTimer fails the flag stays false, and
// the next call tries again.
void MainWindow::update_timer() {
  const bool animating = state_.animating();
  if (animating && !timer_running_) {
    timer_running_ = SetTimer(hwnd_, kAnimationTimer, kFrameMs, nullptr) != 0;
  } else if (!animating && timer_running_) {
    KillTimer(hwnd_, kAnimationTimer);
    timer_running_ = false;
    redraw();  // the final value
  }
}

void MainWindow::set_hovered(Button button) {
  if (hovered_ == button) return;
  hovered_ = button;
  changed();
}

void MainWindow::set_total_text(std::string text) {
  state_.set_total_text(std::move(text));
  changed();
}
void MainWindow::set_speed_text(std::string text) {
  state_.set_speed_text(std::move(text));
  changed();
}
void MainWindow::set_progress(float percent) {
  state_.set_progress(percent);
  changed();
}
void MainWindow::set_background_image(std::unique_ptr<Picture> picture) {
  renderer_->set_background(std::move(picture));
  state_.set_has_background(true);
  rendered_key_.clear();  // a new picture is a change the key does not see
  changed();
}

void MainWindow::apply(const UiUpdate& update) {
  // After the worker's close nothing changes what the window shows while that close waits.
  if (state_.close_requested()) return;
  std::visit(Overloaded{
                 [this](const UiUpdate::Progress& p) {
                   state_.apply_progress(p.progress);
                   changed();
                 },
                 [this](const UiUpdate::Extracting& e) {
                   state_.apply_extracting(e.package_size);
                   changed();
                 },
                 [this](const UiUpdate::Close&) {
                   state_.request_close();
                   close_when_allowed();
                 },
             },
             update.kind);
}

Status MainWindow::post_task(std::function<void()> task) { return queue_->post(std::move(task)); }

UiBridge MainWindow::make_bridge() {
  // Each update holds only a weak handle to the window: one that arrives after it is gone does nothing.
  return UiBridge(make_ui_poster(queue_,
                                 [window = weak_from_this()](const UiUpdate& update) {
                                   if (std::shared_ptr<MainWindow> strong = window.lock()) strong->apply(update);
                                 }),
                  [](std::string_view line) { write_stderr_line(line); });
}

void MainWindow::set_outer_position(int x, int y) {
  // SWP_ASYNCWINDOWPOS keeps a caller on another thread from waiting for the window's thread.
  SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_ASYNCWINDOWPOS | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE);
  InvalidateRgn(hwnd_, nullptr, FALSE);
}

Status MainWindow::show() {
  // A window hidden before it was ever shown stays hidden, and that is no error.
  if (closed_) return success();
  // Usually the first frame is already there (drawn when the initial state was set): a second one
  // of the same state would only delay the window.
  if (Status drawn = render(); !drawn) return drawn;
  ShowWindow(hwnd_, SW_SHOW);
  // ShowWindow returns the previous visibility rather than success, so the result is checked
  // separately.
  if (!IsWindowVisible(hwnd_)) return Error("窗口未能显示");
  SetForegroundWindow(hwnd_);
  trace_startup("shown");
  return success();
}

void MainWindow::close_when_allowed() {
  if (closed_) return;
  if (!state_.may_close()) redraw();  // the frame the close waits for, without waiting for a message
  // Without the timer nothing would look again: the window goes at once.
  if (state_.may_close() || SetTimer(hwnd_, kCloseTimer, kFrameMs, nullptr) == 0) hide();
}

void MainWindow::hide() {
  KillTimer(hwnd_, kCloseTimer);
  closed_ = true;
  ShowWindow(hwnd_, SW_HIDE);
  end_event_loop();
}

void MainWindow::minimize() { ShowWindow(hwnd_, SW_MINIMIZE); }

Status MainWindow::run_event_loop() {
  MSG msg;
  while (!loop_ended_) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    // GetMessageW reports an error as -1, which a plain truth test would take for a message.
    if (got == -1) return last_os_error();
    if (got == 0) break;  // WM_QUIT
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return success();
}

// A failed frame leaves the last one on screen. Its key is stored only once a frame is presented,
// so the next change or animation tick draws again. Only the first failure is written: a window
// that cannot draw would otherwise repeat it on every tick.
void MainWindow::redraw(bool force) {
  Status drawn = render(force);
  if (drawn || frame_failure_reported_) return;
  frame_failure_reported_ = true;
  diagnostic_(format("绘制下载器窗口失败：{}", drawn.error().text()));
}

Status MainWindow::render(bool force) {
  if (!hwnd_) return success();
  std::string key = state_.size_line() + '\n' + state_.speed_line() + '\n';
  const float progress = state_.progress();
  key.append(reinterpret_cast<const char*>(&progress), sizeof progress);
  key += state_.has_background() ? 'b' : '-';
  key += static_cast<char>('0' + static_cast<int>(hovered_));
  key += std::to_string(dpi_);
  key += std::to_string(logical_width_) + 'x' + std::to_string(logical_height_);
  if (!force && key == rendered_key_) return success();

  const double s = scale();
  if (Status made = bitmap_->ensure(physical(logical_width_, s), physical(logical_height_, s)); !made)
    return made;
  {
    std::memset(bitmap_->bits(), 0,
                static_cast<std::size_t>(bitmap_->stride()) * static_cast<std::size_t>(bitmap_->height()));
    Gdiplus::Bitmap surface(bitmap_->width(), bitmap_->height(), bitmap_->stride(), PixelFormat32bppPARGB,
                            bitmap_->bits());
    Gdiplus::Graphics graphics(&surface);
    Renderer::prepare(graphics);
    graphics.ScaleTransform(static_cast<Gdiplus::REAL>(s), static_cast<Gdiplus::REAL>(s));
    placed_ = place_elements(main_window_elements(), {&state_, hovered_},
                             [&](std::string_view text, float size) {
                               return renderer_->measure(graphics, text, size);
                             });
    if (!first_frame_done_) trace_startup("texts-measured");
    renderer_->draw(graphics, {bitmap_->bits(), bitmap_->width(), bitmap_->height(), bitmap_->stride()}, placed_);
    graphics.Flush(Gdiplus::FlushIntentionSync);
    if (!first_frame_done_) trace_startup("frame-drawn");
  }
  if (Status shown = bitmap_->present(hwnd_); !shown) return shown;
  if (!first_frame_done_) {
    first_frame_done_ = true;
    trace_startup("frame-presented");
  }
  if (state_.frame_presented()) trace_startup("installing-shown");
  rendered_key_ = std::move(key);
  return success();
}

std::uint32_t MainWindow::pixel(int x, int y) const { return bitmap_->pixel(x, y); }

// Describes the last placed frame, so the list is empty before the first one. Pictures are listed
// with an empty name.
std::vector<AccessibleItem> MainWindow::accessible_items() const {
  std::vector<AccessibleItem> items;
  POINT origin{0, 0};
  ClientToScreen(hwnd_, &origin);
  const double s = scale();
  for (const PlacedElement& p : placed_) {
    const ElementKind kind = p.element->kind;
    if (kind != ElementKind::Text && kind != ElementKind::Image) continue;
    AccessibleItem item;
    item.is_text = kind == ElementKind::Text;
    if (item.is_text) item.name = p.text;
    // Each edge is rounded by itself, so touching elements share an edge. At scale 1.25 the close
    // icon spans 843 to 880, where adding its rounded width of 38 would give 881.
    item.screen_rect = {origin.x + physical(p.rect.x, s), origin.y + physical(p.rect.y, s),
                        origin.x + physical(p.rect.x + p.rect.width, s),
                        origin.y + physical(p.rect.y + p.rect.height, s)};
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kavrel
