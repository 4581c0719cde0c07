// The modules' start-up in their order, and their shutdown in reverse: the
// service library, the request service, then (with the line-rate setting)
// the transfer engine.
#pragma once

#include <memory>

#include "lib/library.h"
#include "net/http_requests.h"
#include "net/transfer_engine.h"

namespace vellumtide {

class ProgramModules {
 public:
  ProgramModules() = default;
  ProgramModules(const ProgramModules&) = delete;
  ProgramModules& operator=(const ProgramModules&) = delete;

  RequestService& requests() { return requests_; }
  // The transfer engine, started on the first call with the request
  // service's time-outs; null where the platform has none.
  TransferEngine* StartTransfers() {
    if (!transfers_) {
      transfers_ = MakeTransferEngine(kRequestAgent, requests_.Timeouts());
    }
    return transfers_.get();
  }

 private:
  struct ServiceLib {
    ServiceLib() { ServiceLibStart(); }
    ~ServiceLib() { ServiceLibShutdown(); }
  };

  ServiceLib serviceLib_;
  RequestService requests_;
  std::unique_ptr<TransferEngine> transfers_;
};

}  // namespace vellumtide
