// Asynchronous HTTP requests: start one, get an id at once, poll it.
// A worker thread per request does the transfer. Callers: the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vellumtide {

// A request's status; the numbers are the ones the design gives them.
enum class TRequestStatus : std::int32_t {
  kFree = 0,  // a table slot nobody uses
  kStarted = 1,
  kReceiving = 2,
  kFailed = 10,
  kDone = 11,
};

// True for kFailed and kDone: the result waits to be collected.
inline bool IsFinal(TRequestStatus status) {
  return status == TRequestStatus::kFailed || status == TRequestStatus::kDone;
}

// The kind of a POST body, which chooses its Content-Type header; any other
// value sends none.
inline constexpr std::uint8_t kContentMultipart = 0;
inline constexpr std::uint8_t kContentForm = 1;
inline constexpr std::uint8_t kContentOctetStream = 2;
inline constexpr std::uint8_t kContentText = 3;

// What one request may cost, enforced while its body is read (both
// transports). A request that passes a limit fails at once, with a log line
// of its own.
struct TTransferLimits {
  // The longest body taken; an announced Content-Length above it fails
  // before reading. Negative: none (the 32-bit byte count still bounds it).
  std::int64_t maxBody = -1;
  // Milliseconds from the start of the request to the end of its body
  // (0: none). A read that waits is bounded by the receive time-out.
  std::uint32_t deadlineMs = 0;
  // Once minRateAfterMs have passed, the body must have arrived at this
  // average rate at least (0: none), so that a trickle cannot hold it.
  std::uint32_t minBytesPerSecond = 0;
  std::uint32_t minRateAfterMs = 0;
};

// The session time-outs, in milliseconds.
struct THTTPTimeouts {
  std::uint32_t connect = 4000;
  std::uint32_t receive = 30000;
  std::uint32_t send = 30000;
};

struct THTTPState;

// The request table, its workers, the session and the POST connection
// cache. Construction is the unit's start-up (the section "HTTPrequest",
// level 60; an empty cache), destruction its shutdown: the session closes,
// and running workers get a few seconds to fail and leave. The service
// library must be started first and shut down after.
class RequestService {
 public:
  RequestService();
  ~RequestService();
  RequestService(const RequestService&) = delete;
  RequestService& operator=(const RequestService&) = delete;

  // A GET of url ("http://" is put in front of one that has no scheme).
  std::int32_t StartGet(const std::string& url,
                        const TTransferLimits& limits = {});
  // A POST of body, its headers chosen by contentType.
  std::int32_t StartPost(const std::string& url, const std::string& body,
                         std::uint8_t contentType,
                         const TTransferLimits& limits = {});
  // Empty postData is a GET; anything else is POSTed with headers chosen by
  // contentType, and with timeout ms (above 0) as its send and receive
  // time-outs. Returns the new id (from 1, never reused). Raises EWarning
  // "HTTP: too many HTTP requests" when all 20 slots are taken. A body
  // longer than maxBody bytes (when above 0) is not read on: the request
  // fails.
  std::int32_t HTTPRequest(const std::string& url, const std::string& postData,
                           std::int32_t timeout, std::uint8_t contentType,
                           const TTransferLimits& limits = {});
  // Status of the request; once it has ended response gets the body and the
  // request is forgotten. Raises EWarning "HTTP: request not found, ID=<id>"
  // for an unknown id.
  TRequestStatus GetRequestResult(std::int32_t id, std::string& response);
  // The same; tooLarge tells whether a failed request's body (announced or
  // read) passed its maxBody.
  TRequestStatus GetRequestResult(std::int32_t id, std::string& response,
                                  bool& tooLarge);
  // Bytes received so far while receiving or done, else -1. Never raises.
  std::int32_t GetRequestProgress(std::int32_t id);

  // The session time-outs from the next request on. The program keeps the
  // defaults; tests shorten them.
  void SetTimeouts(const THTTPTimeouts& timeouts);

  // The table itself, for tests that look inside; HTTPLock guards it.
  THTTPState& state() { return *state_; }

 private:
  std::shared_ptr<THTTPState> state_;
};

}  // namespace vellumtide
