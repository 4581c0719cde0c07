// What a request is and what it may cost: its status, the kinds of POST
// body, and the limits a transfer is held to.
#pragma once

#include <cstdint>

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

}  // namespace vellumtide
