// The modules' start-up in their order, and their shutdown in reverse: the
// service library, then the request service.
#pragma once

#include "lib/library.h"
#include "net/http_requests.h"

namespace vellumtide {

class ProgramModules {
 public:
  ProgramModules() = default;
  ProgramModules(const ProgramModules&) = delete;
  ProgramModules& operator=(const ProgramModules&) = delete;

  RequestService& requests() { return requests_; }

 private:
  struct ServiceLib {
    ServiceLib() { ServiceLibStart(); }
    ~ServiceLib() { ServiceLibShutdown(); }
  };

  ServiceLib serviceLib_;
  RequestService requests_;
};

}  // namespace vellumtide
