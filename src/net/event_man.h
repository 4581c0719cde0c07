// Named completion events. Nothing in this program registers a handler; the
// module owns the section "EventMan" (level 300).
#pragma once

#include <cstdint>
#include <string>

namespace vellumtide {

void EventManStart();
void EventManShutdown();
// Signals the event called name with tag; no handler, no effect.
void Signal(const std::string& name, std::int32_t tag);

}  // namespace vellumtide
