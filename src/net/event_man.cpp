#include "net/event_man.h"

#include "lib/crit_sect.h"

namespace vellumtide {

namespace {

TMyCriticalSection EventManLock;

}  // namespace

void EventManStart() { InitCritSect(EventManLock, "EventMan", 300); }

void EventManShutdown() { DeleteCritSect(EventManLock); }

// No handler can be registered, so there is nobody to tell.
void Signal(const std::string& /*name*/, std::int32_t /*tag*/) {}

}  // namespace vellumtide
