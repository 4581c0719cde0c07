// A stand-in "Vellumtide.exe": appends one line, "started" and its command
// line, to started.txt beside itself, so that a test sees that (and how) the
// installer started the game.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return 1;
  std::string record(path, length);
  record.erase(record.rfind('\\') + 1);
  record += "started.txt";
  std::FILE* file = std::fopen(record.c_str(), "ab");
  if (file == nullptr) return 1;
  std::fprintf(file, "started %s\n", GetCommandLineA());
  return std::fclose(file) == 0 ? 0 : 1;
}
