// What the WinInet transfer engine's workers hold: owned HINTERNETs, the
// connection a worker keeps to its last host, and WinInet's error texts.
// One worker thread per object.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vellumtide {

struct WinInetCloser {
  void operator()(HINTERNET handle) const { InternetCloseHandle(handle); }
};
// Closing a connection or session also closes what was opened from it.
using WinInetHandle = std::unique_ptr<void, WinInetCloser>;

// The connection handle of a worker, kept while its requests go to the
// same host, port and scheme; WinInet's session keeps the sockets alive
// underneath and shares them between the workers.
class WinInetConnections {
 public:
  explicit WinInetConnections(HINTERNET session) : session_(session) {}

  // An unsent GET of an http:// or https:// URL (with flags, and
  // secureFlags too for https://); null with GetLastError set on failure.
  WinInetHandle OpenGet(const std::string& url, DWORD flags, DWORD secureFlags);

 private:
  HINTERNET session_;
  std::string host_;
  INTERNET_PORT port_ = 0;
  bool secure_ = false;
  WinInetHandle connection_;
};

// WinInet's own text for error ("WinInet error" when it has none).
std::string WinInetErrorText(DWORD error);

}  // namespace vellumtide
