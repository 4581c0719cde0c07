/*
 * Runs transfers as requests of a port and hands their bodies to sinks. Progress happens inside
 * Poll: one poll sees the request end and delivers half the body, a later one delivers the rest.
 * Start, Poll and Cancel each call StartWaiting, which fills the free connections.
 */
#include "support/port_transfers.h"

#include <algorithm>
#include <utility>

namespace vellumtide {

namespace {

// Small enough that a packed header arrives split.
constexpr std::size_t kPiece = 7;

}  // namespace

std::int32_t PortTransfers::Start(const TransferRequest& request,
                                  std::shared_ptr<TransferSink> sink) {
  Transfer& t = transfers_[++lastId_];
  t.request = request;
  t.sink = std::move(sink);
  StartWaiting();
  return lastId_;
}

void PortTransfers::StartWaiting() {
  int running = 0;
  // An ended transfer still being delivered holds no connection, so it is not counted.
  for (const auto& [id, t] : transfers_) {
    if (t.portId != 0 && !t.ended) ++running;
  }
  // The map is ordered by id, so waiting transfers start in the order they came.
  for (auto& [id, t] : transfers_) {
    if (running >= kTransferConnections) return;
    if (t.portId != 0) continue;
    t.portId = port_.HTTPRequest(t.request.url, "", 0, 0, t.request.limits);
    ++running;
  }
}

// Continues from t.written. A body of 20 bytes goes out as 7 and 3 up to its half, then as 7 and 3
// again.
bool PortTransfers::Deliver(Transfer& t, std::size_t to) {
  while (static_cast<std::size_t>(t.written) < to) {
    const auto at = static_cast<std::size_t>(t.written);
    const std::size_t size = std::min(kPiece, to - at);
    if (!t.sink->Write(t.body.data() + at, size)) return false;
    t.written += static_cast<std::int64_t>(size);
  }
  return true;
}

TransferResult PortTransfers::Poll(std::int32_t id) {
  TransferResult result;
  const auto found = transfers_.find(id);
  if (found == transfers_.end()) {
    result.status = TRequestStatus::kFailed;
    result.failure = "HTTP: request not found, ID=" + std::to_string(id);
    return result;
  }
  Transfer& t = found->second;
  // Nothing to start here: whatever frees a connection calls StartWaiting itself.
  if (t.portId == 0) return result;  // kStarted: waits its turn
  result.status = TRequestStatus::kReceiving;
  if (!t.ended) {
    bool tooLarge = false;
    const TRequestStatus status =
        port_.GetRequestResult(t.portId, t.body, tooLarge);
    if (status == TRequestStatus::kFailed) {
      result.status = TRequestStatus::kFailed;
      result.failure = "HTTP request " + std::to_string(id) + " failed";
    } else if (status == TRequestStatus::kDone) {
      t.ended = true;
      if (!Deliver(t, t.body.size() / 2)) {
        result.status = TRequestStatus::kFailed;
      }
    }
  } else if (!Deliver(t, t.body.size())) {
    result.status = TRequestStatus::kFailed;
  } else {
    result.status = TRequestStatus::kDone;
  }
  // Read before the erase, which destroys t; the erase in turn comes before StartWaiting, so that
  // a failed request's connection counts as free.
  result.received = t.written;
  if (IsFinal(result.status)) transfers_.erase(found);
  StartWaiting();
  return result;
}

void PortTransfers::Cancel(std::int32_t id) {
  const auto found = transfers_.find(id);
  if (found == transfers_.end()) return;
  // An ended request is no longer the port's.
  if (found->second.portId != 0 && !found->second.ended) {
    port_.AbandonRequest(found->second.portId);
  }
  transfers_.erase(found);
  StartWaiting();
}

}  // namespace vellumtide
