/*
 * Opens GET requests over a connection that is remembered between calls, and puts WinInet's error
 * numbers into words. OpenGet escapes the URL, splits it, and connects again only when host, port
 * or scheme differ from the last call's. A null handle means failure, with the reason left in the
 * thread's last error.
 */
#include "platform/transport/transfer_wininet_handles.h"

#include <string>
#include <vector>

namespace vellumtide {

namespace {

// The URL with blanks and other unsafe bytes escaped, as InternetOpenUrl
// would send it; the query is left as it stands.
std::string Canonical(const std::string& url) {
  // Escaping turns one byte into at most three, plus the terminator: "a b" gets 10 bytes and needs
  // 6 for "a%20b". On success size becomes the length without the terminator.
  DWORD size = static_cast<DWORD>(url.size() * 3 + 1);
  std::vector<char> buffer(size);
  if (!InternetCanonicalizeUrlA(url.c_str(), buffer.data(), &size,
                                ICU_BROWSER_MODE)) {
    return url;
  }
  return std::string(buffer.data(), size);
}

}  // namespace

WinInetHandle WinInetConnections::OpenGet(const std::string& url, DWORD flags,
                                          DWORD secureFlags) {
  const std::string canonical = Canonical(url);
  std::vector<char> host(INTERNET_MAX_HOST_NAME_LENGTH + 1);
  std::vector<char> path(canonical.size() + 1);
  std::vector<char> extra(canonical.size() + 1);
  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host.data();
  // The length fields go in as buffer capacities and come back as the lengths of the parts, which
  // is why the strings below are built from them.
  parts.dwHostNameLength = static_cast<DWORD>(host.size());
  parts.lpszUrlPath = path.data();
  parts.dwUrlPathLength = static_cast<DWORD>(path.size());
  parts.lpszExtraInfo = extra.data();
  parts.dwExtraInfoLength = static_cast<DWORD>(extra.size());
  if (!InternetCrackUrlA(canonical.c_str(),
                         static_cast<DWORD>(canonical.size()), 0, &parts)) {
    return nullptr;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP &&
      parts.nScheme != INTERNET_SCHEME_HTTPS) {
    SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    return nullptr;
  }
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::string hostName(host.data(), parts.dwHostNameLength);
  if (!connection_ || hostName != host_ || parts.nPort != port_ ||
      secure != secure_) {
    // The remembered host, port and scheme change only after a successful connect. After a failure
    // connection_ is empty, so the next call connects again whatever they hold.
    connection_.reset(InternetConnectA(session_, hostName.c_str(), parts.nPort,
                                       nullptr, nullptr, INTERNET_SERVICE_HTTP,
                                       0, 0));
    if (!connection_) return nullptr;
    host_ = hostName;
    port_ = parts.nPort;
    secure_ = secure;
  }
  std::string object(path.data(), parts.dwUrlPathLength);
  object.append(extra.data(), parts.dwExtraInfoLength);
  if (object.empty()) object = "/";
  return WinInetHandle(HttpOpenRequestA(
      connection_.get(), "GET", object.c_str(), nullptr, nullptr, nullptr,
      flags | (secure ? secureFlags : 0), 0));
}

std::string WinInetErrorText(DWORD error) {
  char text[256];
  // WinInet's own messages are in wininet.dll, and the system's table serves other codes. Inserts
  // are ignored because no arguments are passed for them.
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleA("wininet.dll"), error, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  if (length == 0) return "WinInet error";
  return std::string(text, length);
}

}  // namespace vellumtide
