#include "platform/frontend/window_win32.h"

// <windows.h> first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <memory>
#include <string>

#include "engine/main_form.h"
#include "engine/update_view.h"
#include "lib/exceptions.h"
#include "lib/log.h"
#include "platform/frontend/guarded.h"

namespace vellumtide {

namespace {

using vellumtide::Guarded;

constexpr char kClassName[] = "TVellumtideUpdateForm";
constexpr char kCaption[] = "Updating Vellumtide";
constexpr char kAppClassName[] = "TVellumtideApplication";
constexpr char kAppTitle[] = "Vellumtide Updater";
constexpr int kClientWidth = 600;
constexpr int kClientHeight = 71;
constexpr UINT kTickMs = 10;
constexpr UINT_PTR kTimerId = 1;
// The button answers Enter and Esc, which IsDialogMessage turns into IDOK
// and IDCANCEL.
constexpr int kButtonId = IDOK;
constexpr DWORD kFrameStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
constexpr DWORD kFrameExStyle = WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE;

// Tahoma with the given character height in pixels, as the layout was
// drawn (not scaled with the screen's text size).
class Font {
 public:
  explicit Font(int pixelHeight)
      : font_(CreateFontA(-pixelHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                          DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                          DEFAULT_PITCH | FF_SWISS, "Tahoma")) {}
  ~Font() {
    if (font_ != nullptr) DeleteObject(font_);
  }
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;
  HFONT get() const { return font_; }

 private:
  HFONT font_;
};

// The application's own window, as a form library keeps one: never seen
// (no size), it carries the task-bar button under the application's title,
// while the form it owns keeps its caption. A click on the button brings the
// form forward; closing from the task bar closes the form.
class TAppWindow {
 public:
  TAppWindow();
  ~TAppWindow() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  TAppWindow(const TAppWindow&) = delete;
  TAppWindow& operator=(const TAppWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  void SetMainForm(HWND form) { form_ = form; }

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam,
                                  LPARAM lParam);

  HWND hwnd_ = nullptr;
  HWND form_ = nullptr;
};

class TUpdateWindow : public TUpdateView {
 public:
  // A window for a run with these settings; env must outlive it.
  TUpdateWindow(const UpdateSettings& settings, UpdateEnv& env)
      : settings_(settings),
        env_(env),
        formFont_(11),
        labFont_(12),
        btnFont_(13) {}
  ~TUpdateWindow() override {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  TUpdateWindow(const TUpdateWindow&) = delete;
  TUpdateWindow& operator=(const TUpdateWindow&) = delete;

  // False when the window cannot be made. owner carries its task-bar
  // button; null gives the window a button of its own.
  bool Create(HWND owner);
  HWND hwnd() const { return hwnd_; }

  void SetLabel(const std::string& text) override {
    SetWindowTextA(lab_, text.c_str());
  }
  void SetProgress(int percent) override {
    SendMessageA(progress_, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
  }
  void SetButtonCaption(const std::string& caption) override {
    SetWindowTextA(btn_, caption.c_str());
  }
  // Closes once the current message is done, like a form's Close.
  void Close() override { PostMessageA(hwnd_, WM_CLOSE, 0, 0); }

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam,
                                  LPARAM lParam);
  LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam);
  HWND Child(const char* cls, const char* text, DWORD style, int x, int y,
             int width, int height, int id, const Font& font);

  const UpdateSettings& settings_;
  UpdateEnv& env_;
  Font formFont_;
  Font labFont_;
  Font btnFont_;
  HWND hwnd_ = nullptr;
  HWND lab_ = nullptr;
  HWND progress_ = nullptr;
  HWND btn_ = nullptr;
  std::unique_ptr<TMainForm> form_;
  bool activated_ = false;
};

TAppWindow::TAppWindow() {
  WNDCLASSEXA cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = WndProc;
  cls.hInstance = GetModuleHandleA(nullptr);
  cls.lpszClassName = kAppClassName;
  if (RegisterClassExA(&cls) == 0 &&
      GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return;
  }
  hwnd_ = CreateWindowExA(0, kAppClassName, kAppTitle, WS_POPUP | WS_SYSMENU,
                          GetSystemMetrics(SM_CXSCREEN) / 2,
                          GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0, nullptr,
                          nullptr, GetModuleHandleA(nullptr), nullptr);
  if (hwnd_ == nullptr) return;
  SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

LRESULT CALLBACK TAppWindow::WndProc(HWND hwnd, UINT msg, WPARAM wParam,
                                     LPARAM lParam) {
  const auto* self =
      reinterpret_cast<TAppWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  const HWND form = self != nullptr ? self->form_ : nullptr;
  if (form != nullptr && IsWindow(form)) {
    switch (msg) {
      case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE) SetActiveWindow(form);
        return 0;
      case WM_CLOSE:
        PostMessageA(form, WM_CLOSE, 0, 0);
        return 0;
      case WM_SYSCOMMAND:
        // The form cannot be minimised; neither can its button.
        if ((wParam & 0xFFF0) == SC_MINIMIZE) return 0;
        break;
      default:
        break;
    }
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

bool RegisterFormClass() {
  WNDCLASSEXA cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = DefWindowProcA;
  cls.hInstance = GetModuleHandleA(nullptr);
  cls.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  cls.lpszClassName = kClassName;
  return RegisterClassExA(&cls) != 0 ||
         GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND TUpdateWindow::Child(const char* cls, const char* text, DWORD style, int x,
                          int y, int width, int height, int id,
                          const Font& font) {
  HWND child = CreateWindowExA(
      0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height, hwnd_,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
      GetModuleHandleA(nullptr), nullptr);
  if (child != nullptr) {
    SendMessageA(child, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()),
                 FALSE);
  }
  return child;
}

bool TUpdateWindow::Create(HWND owner) {
  if (!RegisterFormClass()) return false;
  RECT frame{0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&frame, kFrameStyle, FALSE, kFrameExStyle);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT area;
  if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0)) {
    area = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN),
                GetSystemMetrics(SM_CYSCREEN)};
  }
  const int x = area.left + (area.right - area.left - width) / 2;
  const int y = area.top + (area.bottom - area.top - height) / 2;
  hwnd_ = CreateWindowExA(kFrameExStyle, kClassName, kCaption, kFrameStyle, x,
                          y, width, height, owner, nullptr,
                          GetModuleHandleA(nullptr), nullptr);
  if (hwnd_ == nullptr) return false;
  SendMessageA(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(formFont_.get()),
               FALSE);

  lab_ = Child(WC_STATICA, "", SS_CENTER | SS_NOPREFIX, 8, 9, 584, 22, -1,
               labFont_);
  progress_ =
      Child(PROGRESS_CLASSA, "", PBS_SMOOTH, 8, 38, 495, 25, -1, formFont_);
  SendMessageA(progress_, PBM_SETRANGE32, 0, 100);
  btn_ = Child(WC_BUTTONA, "Cancel", BS_DEFPUSHBUTTON | WS_TABSTOP, 509, 38, 83,
               25, kButtonId, btnFont_);
  if (lab_ == nullptr || progress_ == nullptr || btn_ == nullptr) return false;

  form_ = std::make_unique<TMainForm>(*this, settings_, env_);
  // Messages reach the form only from here on.
  SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrA(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WndProc));
  return true;
}

LRESULT CALLBACK TUpdateWindow::WndProc(HWND hwnd, UINT msg, WPARAM wParam,
                                        LPARAM lParam) {
  auto* self =
      reinterpret_cast<TUpdateWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcA(hwnd, msg, wParam, lParam);
  return self->Handle(msg, wParam, lParam);
}

LRESULT TUpdateWindow::Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_TIMER:
      if (wParam == kTimerId) Guarded([this] { form_->Tick(); });
      return 0;
    case WM_SHOWWINDOW:
      // The form's activation: once, as the window first appears, and
      // before the first tick. WM_ACTIVATE is no stand-in: it comes again on
      // every switch back from another program, and each would start
      // "updating.log" afresh and lose the run's lines.
      if (wParam && !activated_) {
        activated_ = true;
        Guarded([this] { form_->Activate(); });
        SetTimer(hwnd_, kTimerId, kTickMs, nullptr);
      }
      break;
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE) SetFocus(btn_);
      return 0;
    case WM_SETFOCUS:
      SetFocus(btn_);
      return 0;
    case DM_GETDEFID:
      return MAKELRESULT(kButtonId, DC_HASDEFID);
    case WM_COMMAND:
      // The button itself, Enter (IDOK) and Esc (IDCANCEL).
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        Guarded([this] { form_->PressButton(); });
      }
      return 0;
    case WM_CTLCOLORSTATIC:
      // The label is transparent on the button-face form.
      if (reinterpret_cast<HWND>(lParam) == lab_) {
        SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
        SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNTEXT));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    case WM_CLOSE:
      Guarded([this] { form_->Closing(); });
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      KillTimer(hwnd_, kTimerId);
      SetWindowLongPtrA(hwnd_, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcA(hwnd_, msg, wParam, lParam);
}

}  // namespace

int RunUpdateWindow(const UpdateSettings& settings, UpdateEnv& env) {
  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  TAppWindow app;
  TUpdateWindow window(settings, env);
  if (!window.Create(app.hwnd())) {
    // The error box may fail for the same reason (no desktop to show it on):
    // the log keeps the one trace.
    const std::string text = "The updater's window cannot be created";
    ForceLogMessage(text);
    ErrorMessage(text);
    return 1;
  }
  app.SetMainForm(window.hwnd());
  if (app.hwnd() != nullptr) ShowWindow(app.hwnd(), SW_SHOWNA);
  ShowWindow(window.hwnd(), SW_SHOWNORMAL);
  UpdateWindow(window.hwnd());
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    // Enter and Esc reach the button as they would in a dialog.
    if (window.hwnd() != nullptr && IsDialogMessageA(window.hwnd(), &msg)) {
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return static_cast<int>(msg.wParam);
}

int Win32MessageBox(const std::string& text, const std::string& caption,
                    unsigned style) {
  return MessageBoxA(nullptr, text.c_str(), caption.c_str(), style);
}

}  // namespace vellumtide
