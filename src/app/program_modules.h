// The modules' start-up in their order, and their shutdown in reverse.
#pragma once

#include "lib/library.h"
#include "net/event_man.h"
#include "net/http_requests.h"

namespace vellumtide {

class ProgramModules {
 public:
  ProgramModules() {
    ServiceLibStart();
    EventManStart();
    HTTPModuleStart();
  }
  ~ProgramModules() {
    HTTPModuleShutdown();
    EventManShutdown();
    ServiceLibShutdown();
  }
  ProgramModules(const ProgramModules&) = delete;
  ProgramModules& operator=(const ProgramModules&) = delete;
};

}  // namespace vellumtide
