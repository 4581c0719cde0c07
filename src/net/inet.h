// The transport calls the request worker makes, shaped after WinInet's
// synchronous API so that the worker is written once for every platform.
// On Linux they run over libcurl (src/platform/transport/inet_curl.cpp).
//
// Handles: a session (InetOpen), a connection to one host and port
// (InetConnect), a request (InetOpenUrl, InetOpenPostRequest). A handle is
// shared: whoever holds a copy keeps the object's memory alive, while
// InetCloseHandle closes it for every holder at once, together with what was
// opened from it (closing a session ends its connections and requests).
// A call on a closed handle fails; a call that waits on the network notices
// the close within a fraction of a second and fails with
// kInetErrorOperationCancelled.
//
// Threads: a session or connection may be used from any thread; one request
// is used by one thread at a time. Failing calls set a per-thread last error
// (InetLastError) and, when the server or the transport said why, a per-thread
// response info (InetLastResponseInfo).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vellumtide {

// WinInet's error numbers: log lines show these on every platform.
inline constexpr std::uint32_t kInetErrorInvalidHandle = 6;
inline constexpr std::uint32_t kInetErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kInetErrorTimeout = 12002;
inline constexpr std::uint32_t kInetErrorInternal = 12004;
inline constexpr std::uint32_t kInetErrorInvalidUrl = 12005;
inline constexpr std::uint32_t kInetErrorUnrecognizedScheme = 12006;
inline constexpr std::uint32_t kInetErrorNameNotResolved = 12007;
inline constexpr std::uint32_t kInetErrorOperationCancelled = 12017;
inline constexpr std::uint32_t kInetErrorIncorrectHandleState = 12019;
inline constexpr std::uint32_t kInetErrorCannotConnect = 12029;
inline constexpr std::uint32_t kInetErrorConnectionAborted = 12030;
inline constexpr std::uint32_t kInetErrorConnectionReset = 12031;
inline constexpr std::uint32_t kInetErrorInvalidCa = 12045;
inline constexpr std::uint32_t kInetErrorHeaderNotFound = 12150;
inline constexpr std::uint32_t kInetErrorInvalidServerResponse = 12152;
inline constexpr std::uint32_t kInetErrorRedirectFailed = 12156;
inline constexpr std::uint32_t kInetErrorSecureChannel = 12157;
inline constexpr std::uint32_t kInetErrorDecodingFailed = 12175;

class InetObject;
using InetHandle = std::shared_ptr<InetObject>;

enum class InetTimeout { kConnect, kReceive, kSend };

// A session with the given agent text and the system's proxy settings (the
// usual proxy environment variables). Null on failure.
InetHandle InetOpen(const std::string& agent);
// A small number that names the handle in log lines (0 for none).
std::uint32_t InetHandleValue(const InetHandle& handle);

// Sets a time-out in milliseconds on a session (inherited by what is opened
// from it afterwards), a connection or a request (before it is sent).
// Connect bounds the TCP connect; receive and send bound how long a call may
// wait without a byte moving in that direction.
bool InetSetTimeout(const InetHandle& handle, InetTimeout which,
                    std::uint32_t ms);

// True when url begins with "https://" (lower case, as our own URLs are
// written): the transport then uses TLS with certificate and host-name
// verification against the system's trust store, and follows redirects to
// https:// URLs only.
inline bool IsHttpsUrl(const std::string& url) {
  return url.compare(0, 8, "https://") == 0;
}

// GET of an http:// or https:// URL: always from the server, no cache, no
// cookies, keep-alive with connection reuse within the session, the no-cache
// pragma, redirects followed (a bounded number). Returns once the final
// response's headers are in; null on failure. With headersWithinMs above 0
// they must be in within that many ms of the call, however they trickle
// (kInetErrorOperationCancelled otherwise, as when the handle is closed).
// Over WinInet a call past that bound is left to end on a thread of its
// own, which closes what it opened; at most 24 such threads run at once,
// and a call that finds them all running waits within its bound for one to
// end, failing as a call past its bound when none does.
InetHandle InetOpenUrl(const InetHandle& session, const std::string& url,
                       std::uint32_t headersWithinMs = 0);

// A connection handle for POSTs to host:port, over TLS when secure. Opens no
// socket yet; sockets are kept alive and reused by the requests opened on it,
// and closed with it.
InetHandle InetConnect(const InetHandle& session, const std::string& host,
                       std::uint16_t port, bool secure);
// A POST request for path (query included) on a connection.
InetHandle InetOpenPostRequest(const InetHandle& connection,
                               const std::string& path);
// Sends the request with headers (lines separated by CR LF, no trailing
// CR LF) and body, then waits for the response headers, as InetOpenUrl
// within headersWithinMs. Redirects are not followed. Headers the text does
// not name are not added by the transport, except Host, User-Agent and
// Connection.
bool InetSendRequest(const InetHandle& request, const std::string& headers,
                     const std::string& body,
                     std::uint32_t headersWithinMs = 0);

// The response's HTTP status code, once its headers are in.
bool InetQueryStatusCode(const InetHandle& request, std::uint32_t& code);
// The Content-Length the response announced; false when it announced none.
// A hint for sizing buffers: the body may still end short of it.
bool InetQueryContentLength(const InetHandle& request, std::uint64_t& length);
// Reads up to size body bytes into buffer; it returns with fewer only at the
// end of the body or before a failure. read = 0 with success: the body is
// complete. Once a read has failed, every later read fails the same way.
// A close from another thread ends a read that waits (over WinInet, whose
// waiting calls a close does not always end, at the next piece of the body
// or the receive time-out: it takes what has arrived, piece by piece).
bool InetReadFile(const InetHandle& request, char* buffer, std::uint32_t size,
                  std::uint32_t& read);

// Closes the handle for every holder and clears this copy. Null is ignored.
void InetCloseHandle(InetHandle& handle);

// The calling thread's error number of its last failed call.
std::uint32_t InetLastError();
// The transport's own number and text for the calling thread's last failed
// transfer (over libcurl: its CURLcode and message; 0 and "" when none).
// False when the text does not fit 254 characters (the number is still set).
bool InetLastResponseInfo(std::uint32_t& error, std::string& text);

// Makes every later InetOpen fail with errorCode (0 lets them work again).
// For tests of the session's failure path.
void InetFailOpenForTest(std::uint32_t errorCode);

}  // namespace vellumtide
