// Names for threads: workers register when they start and unregister when
// done; both events are logged.
#pragma once

#include <string>

namespace vellumtide {

// Raises EError "Threads array overflow" when all 100 slots are taken.
void RegisterThread(const std::string& name);
// Raises EError "No threads to unreg" when no thread is registered.
void UnregisterThread();

int RegisteredThreadCount();
// Slot (1 to 100) that holds the calling thread, 0 when it is not registered.
int RegisteredSlot();
// Name registered for the calling thread, empty when it is not registered.
std::string RegisteredName();

}  // namespace vellumtide
