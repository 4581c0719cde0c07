// The test and benchmark programs' changes to the built settings, each
// chosen by a definition that only such a program's main is compiled with;
// the vellumtide-updater program itself has none of them.
#pragma once

#include "engine/update_settings.h"
#ifdef VELLUMTIDE_TEST_UPDATE_ROOT
// Made at build time from the tests' root of trust.
#include "test_update_root.h"
#endif

namespace vellumtide {

inline UpdateSettings TestBuildSettings(UpdateSettings settings) {
#ifdef VELLUMTIDE_TEST_UPDATE_KEY
  // The updater with the key of the tests' throw-away pair.
  settings.UpdateKey = VELLUMTIDE_TEST_UPDATE_KEY;
#endif
#ifdef VELLUMTIDE_TEST_UPDATE_ROOT
  // The updater with the tests' root of trust instead of a key.
  settings.UpdateKey.clear();
  settings.UpdateRoot = kTestUpdateRoot;
#endif
#ifdef VELLUMTIDE_TEST_CHECK_CACHE
  // The updater that checks through the check cache.
  settings.checkCache = true;
#endif
#ifdef VELLUMTIDE_TEST_PATCHES
  // The updater that fetches changed files as patches where published.
  settings.patches = true;
#endif
#ifdef VELLUMTIDE_TEST_LINE_RATE
  // The updater that streams downloads through the transfer engine.
  settings.lineRate = true;
#endif
#ifdef VELLUMTIDE_TEST_UPDATE_HOST
  // The updater for an https:// update host.
  settings.UpdateHost = VELLUMTIDE_TEST_UPDATE_HOST;
#endif
#ifdef VELLUMTIDE_TEST_REPORT_HOST
  // The updater whose reports go to a collector apart from the update host.
  settings.ReportHost = VELLUMTIDE_TEST_REPORT_HOST;
#endif
  return settings;
}

}  // namespace vellumtide
