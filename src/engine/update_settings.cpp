/*
 * Turns the build's VELLUMTIDE_ macros into the settings a run starts from, and the hosts in them
 * into URLs. Each macro checked below must be defined, even if empty or 0, or compilation stops at
 * its #error.
 */
#include "engine/update_settings.h"

#include "built_update_root.h"
#include "format/update_format.h"
#include "net/inet.h"

namespace vellumtide {

#ifndef VELLUMTIDE_UPDATE_HOST
#error \
    "the build passes VELLUMTIDE_UPDATE_HOST (host[:port] of the update host)"
#endif

#ifndef VELLUMTIDE_REPORT_HOST
#error "the build passes VELLUMTIDE_REPORT_HOST (empty: the update host)"
#endif

#ifndef VELLUMTIDE_UPDATE_KEY
#error "the build passes VELLUMTIDE_UPDATE_KEY (empty: updates not signed)"
#endif

#ifndef VELLUMTIDE_PATCHES
#error "the build passes VELLUMTIDE_PATCHES (0 or 1)"
#endif
#ifndef VELLUMTIDE_LINE_RATE
#error "the build passes VELLUMTIDE_LINE_RATE (0 or 1)"
#endif
#ifndef VELLUMTIDE_CHECK_CACHE
#error "the build passes VELLUMTIDE_CHECK_CACHE (0 or 1)"
#endif

namespace {

std::string HostUrl(const std::string& host) {
  return IsHttpsUrl(host) ? host : "http://" + host;
}

}  // namespace

std::string UpdateSettings::UpdateHostUrl() const {
  return HostUrl(UpdateHost);
}

std::string UpdateSettings::ReportUrl() const {
  return HostUrl(ReportHost.empty() ? UpdateHost : ReportHost) +
         kFailureReportPath;
}

// targetVersion, verify and rateCap keep their defaults (0, false, 0) until the caller sets them.
UpdateSettings BuiltUpdateSettings() {
  UpdateSettings settings;
  settings.UpdateHost = VELLUMTIDE_UPDATE_HOST;
  settings.ReportHost = VELLUMTIDE_REPORT_HOST;
  settings.UpdateKey = VELLUMTIDE_UPDATE_KEY;
  settings.UpdateRoot = kBuiltUpdateRoot;
  settings.checkCache = VELLUMTIDE_CHECK_CACHE != 0;
  settings.patches = VELLUMTIDE_PATCHES != 0;
  settings.lineRate = VELLUMTIDE_LINE_RATE != 0;
  return settings;
}

}  // namespace vellumtide
