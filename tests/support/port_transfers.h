// A transfer engine over a request port, for engine tests with the
// line-rate setting on the in-process fake request service: each transfer
// is one request of the port, so its scripted answers and faults (a status,
// a short body, a stall, wrong bytes) reach streamed downloads too, and its
// table of live requests shows what a run left behind. As the real engine
// keeps to its connections, at most kTransferConnections requests run at
// once and the rest wait their turn. Once its request has ended a body
// reaches the sink over two polls, in small pieces, so that a run cut off
// between them has a partial file to clean up. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "net/request_port.h"
#include "net/transfer_engine.h"

namespace vellumtide {

class PortTransfers : public TransferEngine {
 public:
  explicit PortTransfers(RequestPort& port) : port_(port) {}

  std::int32_t Start(const TransferRequest& request,
                     std::shared_ptr<TransferSink> sink) override;
  TransferResult Poll(std::int32_t id) override;
  void Cancel(std::int32_t id) override;
  void SetRateCap(std::int64_t bytesPerSecond) override {
    rateCap_ = bytesPerSecond;
  }
  void SetTimeouts(const THTTPTimeouts&) override {}

  // Transfers started and neither ended nor cancelled.
  int Live() const { return static_cast<int>(transfers_.size()); }
  // Transfers ever started.
  int started() const { return lastId_; }
  std::int64_t rateCap() const { return rateCap_; }

 private:
  struct Transfer {
    TransferRequest request;
    std::shared_ptr<TransferSink> sink;
    std::int32_t portId = 0;  // 0: waits its turn
    bool ended = false;       // the request is done; body is what it brought
    std::string body;
    std::int64_t written = 0;
  };

  // Starts waiting transfers while fewer than the engine's connections run.
  void StartWaiting();
  // Hands body bytes up to `to` to the sink; false when it refused them.
  static bool Deliver(Transfer& t, std::size_t to);

  RequestPort& port_;
  std::map<std::int32_t, Transfer> transfers_;
  std::int32_t lastId_ = 0;
  std::int64_t rateCap_ = 0;
};

}  // namespace vellumtide
