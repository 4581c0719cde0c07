/*
 * Scales whole seconds to nanoseconds and adds the rest, with both steps checked, so an overflow
 * gives nullopt and not a wrapped time.
 */
#include "cache/file_identity.h"

namespace vellumtide {

std::optional<std::int64_t> NanosecondsSince1970(std::int64_t seconds,
                                                 std::int64_t nanoseconds) {
  std::int64_t scaled = 0;
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000000000}, &scaled) ||
      __builtin_add_overflow(scaled, nanoseconds, &total)) {
    return std::nullopt;
  }
  return total;
}

}  // namespace vellumtide
