#include "lib/exceptions.h"

#include <unwind.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>

#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

constexpr int kMaxChain = 3;
// Frames between the unwinder's start and the constructor's caller, plus
// the chain itself; more never need to be walked.
constexpr int kMaxWalk = 16;

struct Walk {
  std::uintptr_t ips[kMaxWalk];
  int count = 0;
};

_Unwind_Reason_Code CollectFrame(struct _Unwind_Context* ctx, void* arg) {
  Walk* walk = static_cast<Walk*>(arg);
  if (walk->count >= kMaxWalk) return _URC_END_OF_STACK;
  std::uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  walk->ips[walk->count++] = ip;
  return _URC_NO_REASON;
}

// The 64-bit address shown as its offset inside the module that holds it
// (what addr2line takes, and stable across runs despite address-space
// randomisation); the low 32 bits when the module is unknown.
std::string AddressText(std::uintptr_t address) {
  std::uintptr_t shown = address;
  if (const std::uintptr_t base = ModuleBase(address); base != 0) {
    shown = address - base;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X",
                static_cast<unsigned>(shown & 0xFFFFFFFFu));
  return buf;
}

std::string ChainPrefix(std::uintptr_t callSite) {
  // The unwinder walks by the tables, so it stops cleanly at the top of a
  // thread instead of following a frame pointer into nowhere.
  Walk walk;
  _Unwind_Backtrace(CollectFrame, &walk);
  std::uintptr_t chain[kMaxChain] = {callSite};
  int n = 1;
  for (int i = 0; i < walk.count; ++i) {
    if (walk.ips[i] != callSite) continue;
    for (int j = i + 1; j < walk.count && n < kMaxChain; ++j) {
      chain[n++] = walk.ips[j];
    }
    break;
  }
  std::string prefix = "[";
  for (int i = n - 1; i >= 0; --i) {
    prefix += AddressText(chain[i]);
    if (i > 0) prefix += "->";
  }
  prefix += "] ";
  return prefix;
}

// errno values, not the platform's own error numbers (which differ on
// Windows): the C library's text for them.
std::string ErrnoText(int errorCode) {
  return std::generic_category().message(errorCode);
}

std::string BaseName(const char* file) {
  const char* base = file;
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

std::string AssertionText(const char* file, int line) {
  std::string base = BaseName(file);
  int len = std::snprintf(nullptr, 0, "%s (%s, line %d)", "Assertion failure",
                          base.c_str(), line);
  std::string text(static_cast<std::size_t>(len), '\0');
  std::snprintf(text.data(), text.size() + 1, "%s (%s, line %d)",
                "Assertion failure", base.c_str(), line);
  return text;
}

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}

MessageBoxHook& Hook() {
  static MessageBoxHook hook;
  return hook;
}

}  // namespace

// Kept out of line so that its return address is the raising code (the
// subclasses' inherited constructors are inline forwarders).
__attribute__((noinline))
TBaseException::TBaseException(const std::string& text)
    : Exception(
          ChainPrefix(reinterpret_cast<std::uintptr_t>(
              __builtin_extract_return_addr(__builtin_return_address(0)))) +
          text),
      callSite_(reinterpret_cast<std::uintptr_t>(
          __builtin_extract_return_addr(__builtin_return_address(0)))) {}

EInOutError::EInOutError(int errorCode)
    : Exception(ErrnoText(errorCode)), errorCode_(errorCode) {}

EInOutError::EInOutError(int errorCode, const std::string& text)
    : Exception(text), errorCode_(errorCode) {}

EAssertionFailed::EAssertionFailed(const char* file, int line)
    : Exception(AssertionText(file, line)) {}

void SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hook() = std::move(hook);
}

int ShowMessageBox(const std::string& text, const std::string& caption,
                   unsigned style) {
  MessageBoxHook hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = Hook();
  }
  // The box may stay open for long; other threads must still be able to
  // show theirs, so the hook runs outside the mutex.
  if (hook) return hook(text, caption, style);
  std::cerr << caption << ": " << text << std::endl;
  return kIdOk;
}

void ErrorMessage(const std::string& text) {
  ShowMessageBox(text, "Error", kMbIconError | kMbOk);
}

}  // namespace vellumtide
