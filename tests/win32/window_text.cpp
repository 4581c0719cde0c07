// Test harness only: prints the text of each control of the top-level
// window with the title TITLE, one a line, so that a script can wait for
// what the window shows (xdotool sees no controls under Wine). Exit code 1
// when there is no such window.
//   window_text TITLE
#include <windows.h>

#include <cstdio>

namespace {

BOOL CALLBACK PrintText(HWND control, LPARAM) {
  char text[512];
  const int length = GetWindowTextA(control, text, sizeof text);
  std::printf("%.*s\n", length, text);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_text TITLE\n");
    return 2;
  }
  const HWND window = FindWindowA(nullptr, argv[1]);
  if (window == nullptr) return 1;
  EnumChildWindows(window, PrintText, 0);
  return 0;
}
