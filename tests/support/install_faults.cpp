/*
 * Makes one chosen kind of install call fail or move fewer bytes while a scope lives. The calls in
 * the platform's table are plain functions, so they reach the living scope through the pointer
 * state, which FaultError and FaultAllows read without a null check. Both add to hits, by which a
 * test can tell that its fault really struck.
 */
#include "support/install_faults.h"

#include <stdexcept>

#include "lib/library.h"
#include "lib/log.h"
#include "support/install_fault_calls.h"

namespace vellumtide {

struct InstallFaultScope::State {
  explicit State(const InstallFault& f) : fault(f) {}
  InstallFault fault;
  int seen = 0;  // calls of the fault's kind so far
  int hits = 0;
  ScopedInstallCalls calls{FaultyInstallCalls()};
};

namespace {

// The living scope's state: the table's entries are plain functions.
InstallFaultScope::State* state = nullptr;

}  // namespace

int FaultError(InstallCall call) {
  const InstallFault& fault = state->fault;
  if (call != fault.call || fault.error == 0) return 0;
  const int n = state->seen++;
  // With pass = 2 and fail = 1, calls 0 and 1 pass, call 2 fails and later ones pass again. A
  // negative fail makes every call after the first pass ones fail.
  if (n < fault.pass || (fault.fail >= 0 && n >= fault.pass + fault.fail)) {
    return 0;
  }
  ++state->hits;
  return fault.error;
}

std::size_t FaultAllows(InstallCall call, std::size_t size) {
  const InstallFault& fault = state->fault;
  // most = 0 sets no limit. With most = 10 a call for 64 bytes gets 10 and counts as a hit, while
  // one for 10 bytes is untouched.
  if (call != fault.call || fault.most == 0 || size <= fault.most) return size;
  ++state->hits;
  return fault.most;
}

const InstallFault& CurrentFault() { return state->fault; }

InstallFaultScope::InstallFaultScope(const InstallFault& fault) {
  // Thrown before anything is changed, and a throwing constructor runs no destructor, so the scope
  // already living keeps its state.
  if (state != nullptr) throw std::logic_error("one InstallFaultScope a time");
  state_ = std::make_unique<State>(fault);
  state = state_.get();
}

// Cleared before state_ is freed, so the pointer never dangles and the next scope can be made.
InstallFaultScope::~InstallFaultScope() { state = nullptr; }

int InstallFaultScope::hits() const { return state_->hits; }

InstallCallFaultTest::InstallCallFaultTest() {
  ServiceLibStart();
  UseLogFile((logs_ / "GameUpdate.log").string());
}

InstallCallFaultTest::~InstallCallFaultTest() { ServiceLibShutdown(); }

std::string CallFaultRowName(
    const ::testing::TestParamInfo<CallFaultRow>& info) {
  return info.param.name;
}

void PrintTo(const CallFaultRow& row, std::ostream* out) { *out << row.name; }

}  // namespace vellumtide
