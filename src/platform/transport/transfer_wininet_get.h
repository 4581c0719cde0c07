// One GET of the WinInet transfer engine, on a worker's thread: sent on the
// worker's connection, its answer checked, its body read piece by piece
// within the request's limits and handed to the worker, which owns the
// sink and the bandwidth cap. Every wait is bounded by WinInet's receive
// time-out, or sooner by the deadline.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "net/transfer_engine.h"
#include "platform/transport/transfer_wininet_handles.h"

namespace vellumtide {

// How a GET ended: the log's line of a failure; ok false with failure ""
// is the sink's refusal.
struct WinInetGetEnding {
  bool ok = false;
  std::string failure;
};

class WinInetGetWorker {
 public:
  enum class Delivery { kTaken, kRefused, kStopped };

  virtual ~WinInetGetWorker() = default;
  // True once the transfer is cancelled or the engine ends.
  virtual bool Stopping() = 0;
  // The answer's headers are in.
  virtual void Answered() = 0;
  // A piece of the body, for the sink.
  virtual Delivery Deliver(const char* data, DWORD size) = 0;
};

// The failure lines are the Linux engine's (the request service's words)
// where WinInet has the same case; id names the transfer in them.
WinInetGetEnding RunWinInetGet(WinInetConnections& connections, std::int32_t id,
                               const TransferRequest& request,
                               std::uint32_t connectMs, std::uint32_t receiveMs,
                               WinInetGetWorker& worker);

}  // namespace vellumtide
