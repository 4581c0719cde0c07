// Asynchronous HTTP requests: start one, get an id at once, poll it.
// A worker thread per request does the transfer. Callers: the main thread.
#pragma once

#include <cstdint>
#include <string>

namespace vellumtide {

inline constexpr std::int32_t kRequestStarted = 1;
inline constexpr std::int32_t kRequestReceiving = 2;
inline constexpr std::int32_t kRequestFailed = 10;
inline constexpr std::int32_t kRequestDone = 11;

// The kind of a POST body, which chooses its Content-Type header; any other
// value sends none.
inline constexpr std::uint8_t kContentMultipart = 0;
inline constexpr std::uint8_t kContentForm = 1;
inline constexpr std::uint8_t kContentOctetStream = 2;
inline constexpr std::uint8_t kContentText = 3;

// What one request may cost, enforced while its body is read (both
// transports). A request that passes a limit fails (status 10) at once,
// with a log line of its own.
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

// Empty postData is a GET; anything else is POSTed with headers chosen by
// contentType. The program passes kContentText everywhere. Returns the new
// id (from 1, never reused). Raises EWarning "HTTP: too many HTTP requests"
// when all 20 slots are taken. A body longer than maxBody bytes (when above
// 0) is not read on: the request fails.
std::int32_t HTTPRequest(const std::string& url, const std::string& postData,
                         const std::string& eventName, std::int32_t timeout,
                         std::uint8_t contentType,
                         const TTransferLimits& limits = {});
// Status of the request; on 10 or 11 response gets the body and the request
// is forgotten. Raises EWarning "HTTP: request not found, ID=<id>" for an
// unknown id.
std::int32_t GetRequestResult(std::int32_t id, std::string& response);
// Bytes received so far while receiving or done, else -1. Never raises.
std::int32_t GetRequestProgress(std::int32_t id);

// Module start-up and shutdown (after and before the service library and
// the event manager).
void HTTPModuleStart();
void HTTPModuleShutdown();

}  // namespace vellumtide
