// ScopedEnv over the Windows environment, which the program's own reads
// (GetEnvironmentVariableA) and the C library's both see.
#include "support/scoped_env.h"

#include <windows.h>

#include <cstdlib>
#include <utility>

namespace vellumtide {

namespace {

void Put(const std::string& name, const std::optional<std::string>& value) {
  SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
  // "" removes the C library's copy.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  Put(name_, value);
}

ScopedEnv::~ScopedEnv() { Put(name_, previous_); }

}  // namespace vellumtide
