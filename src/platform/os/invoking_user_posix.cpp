#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "lib/invoking_user.h"

namespace vellumtide {

std::optional<uid_t> PkexecInvoker() {
  // Only root was started by pkexec: anyone else can set the variable.
  if (geteuid() != 0) return std::nullopt;
  const char* text = getenv("PKEXEC_UID");
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + std::strlen(text);
  uid_t uid = 0;
  const auto [stop, error] = std::from_chars(text, end, uid);
  if (error != std::errc() || stop != end) return std::nullopt;
  return uid;
}

uid_t InstallingUser() { return PkexecInvoker().value_or(geteuid()); }

}  // namespace vellumtide
