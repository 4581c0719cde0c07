#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

// A locale of the environment's LANG/LC_* for one category; "C" when the
// environment names a locale that is not installed.
class EnvLocale {
 public:
  explicit EnvLocale(int mask) : loc_(newlocale(mask, "", nullptr)) {
    if (loc_ == nullptr) loc_ = newlocale(mask, "C", nullptr);
  }
  ~EnvLocale() {
    if (loc_ != nullptr) freelocale(loc_);
  }
  EnvLocale(const EnvLocale&) = delete;
  EnvLocale& operator=(const EnvLocale&) = delete;
  locale_t get() const { return loc_; }

 private:
  locale_t loc_;
};

}  // namespace

std::string ShortDateTime(std::int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  tm local;
  if (localtime_r(&t, &local) == nullptr) return {};
  EnvLocale loc(LC_TIME_MASK);
  char buf[128];
  std::size_t n = loc.get() != nullptr
                      ? strftime_l(buf, sizeof buf, "%x %X", &local, loc.get())
                      : strftime(buf, sizeof buf, "%x %X", &local);
  return std::string(buf, n);
}

char DecimalSeparator() {
  EnvLocale loc(LC_NUMERIC_MASK);
  if (loc.get() == nullptr) return '.';
  const char* radix = nl_langinfo_l(RADIXCHAR, loc.get());
  // A separator of several bytes (a multi-byte character) does not fit.
  return radix != nullptr && radix[0] != '\0' && radix[1] == '\0' ? radix[0]
                                                                  : '.';
}

}  // namespace vellumtide
