#include "engine/update_settings.h"

#include "net/inet.h"

namespace vellumtide {

#ifndef VELLUMTIDE_UPDATE_HOST
#error \
    "the build passes VELLUMTIDE_UPDATE_HOST (host[:port] of the update host)"
#endif

#ifndef VELLUMTIDE_UPDATE_KEY
#error "the build passes VELLUMTIDE_UPDATE_KEY (empty: updates not signed)"
#endif

#ifndef VELLUMTIDE_PATCHES
#error "the build passes VELLUMTIDE_PATCHES (0 or 1)"
#endif
#ifndef VELLUMTIDE_CHECK_CACHE
#error "the build passes VELLUMTIDE_CHECK_CACHE (0 or 1)"
#endif

std::string UpdateSettings::UpdateHostUrl() const {
  return IsHttpsUrl(UpdateHost) ? UpdateHost : "http://" + UpdateHost;
}

UpdateSettings BuiltUpdateSettings() {
  UpdateSettings settings;
  settings.UpdateHost = VELLUMTIDE_UPDATE_HOST;
  settings.UpdateKey = VELLUMTIDE_UPDATE_KEY;
  settings.checkCache = VELLUMTIDE_CHECK_CACHE != 0;
  settings.patches = VELLUMTIDE_PATCHES != 0;
  return settings;
}

}  // namespace vellumtide
