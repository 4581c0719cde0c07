// The transfer engine of the line-rate build setting: many GETs in flight
// over a few kept-alive connections (HTTP/2 multiplexing where the host
// offers it over TLS), driven by threads of its own, each body streamed
// into a sink as it arrives instead of being held. One bandwidth limit for
// all transfers together, changeable while they run. Linux: libcurl's multi
// interface on one thread (src/platform/transport/transfer_curl.cpp);
// Windows: WinInet, a thread per connection (transfer_wininet.cpp).
//
// Threads: Start, Poll, Cancel and SetRateCap from any one thread (the main
// thread); the sinks are called on the engine's threads only, each sink one
// call at a time (two sinks may be called at once on Windows), and never
// after Poll has answered a final status.
// Destruction ends every transfer and joins the engine's threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/http_requests.h"

namespace vellumtide {

// Where one body goes, in order, piece by piece.
class TransferSink {
 public:
  virtual ~TransferSink() = default;
  // Body bytes; false refuses the rest, which fails the transfer.
  virtual bool Write(const char* data, std::size_t size) = 0;
};

struct TransferRequest {
  std::string url;  // http:// or https://
  // maxBody, the trickle bound and the deadline as RequestService takes
  // them; the engine's time-outs are the session's (THTTPTimeouts).
  TTransferLimits limits;
  // Room for resumed transfers: a range's start and the validator it must
  // match would go here, with the sink told where the body begins.
};

struct TransferResult {
  // kStarted (queued or connecting), kReceiving, kFailed or kDone.
  TRequestStatus status = TRequestStatus::kStarted;
  // Body bytes taken by the sink so far.
  std::int64_t received = 0;
  // kFailed: the line the log keeps of why ("" when the sink refused).
  std::string failure;
};

class TransferEngine {
 public:
  virtual ~TransferEngine() = default;

  // Queues a GET whose body goes to sink; returns its id (from 1). The sink
  // is kept until the transfer has ended.
  virtual std::int32_t Start(const TransferRequest& request,
                             std::shared_ptr<TransferSink> sink) = 0;
  // The transfer's state; a final status is answered once and the transfer
  // forgotten (an unknown id answers kFailed with its failure text).
  virtual TransferResult Poll(std::int32_t id) = 0;
  // Ends a transfer and forgets it; once the call returns the engine has let
  // go of its sink and calls it no more.
  virtual void Cancel(std::int32_t id) = 0;
  // Bytes per second for all transfers together; 0: no limit. Takes effect
  // within a fraction of a second.
  virtual void SetRateCap(std::int64_t bytesPerSecond) = 0;
  // The connect and receive time-outs from now on (the request service's,
  // which tests shorten).
  virtual void SetTimeouts(const THTTPTimeouts& timeouts) = 0;
};

// The connections the engine opens at most: six, as browsers keep per host
// (not yet tuned by measurement).
inline constexpr int kTransferConnections = 6;

// The engine of this platform with agent text and time-outs; null where the
// platform has none or it cannot start.
std::unique_ptr<TransferEngine> MakeTransferEngine(
    const std::string& agent, const THTTPTimeouts& timeouts,
    int connections = kTransferConnections);

}  // namespace vellumtide
