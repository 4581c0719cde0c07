// What an update run is built from: where it updates from, with which key,
// within which limits and to which version (its surroundings, the folders
// included, come from its UpdateEnv). The entry point settles these once;
// tests build their own.
#pragma once

#include <cstdint>
#include <string>

#include "engine/request_limits.h"

namespace vellumtide {

struct UpdateSettings {
  // host[:port] of the update host, or "https://host[:port]" for one
  // reached over verified TLS.
  std::string UpdateHost;
  // Where failure reports go, in UpdateHost's form; empty: the update host.
  std::string ReportHost;
  // The studio's public key (64 lower-case hex digits); empty when updates
  // are not signed. With a key, only a version whose list and files it
  // signed is installed.
  std::string UpdateKey;
  // The first root of trust's text (root_file.h), or empty. With a root
  // (and no key), the run walks the update host's chain of roots from it
  // and takes only a version signed with a release key the newest names.
  std::string UpdateRoot;
  TUpdateLimits limits;
  // The version to update to, as the entry point settled it.
  std::int32_t targetVersion = 0;
  // Check local files through the verified-file check cache (CachedCheck).
  bool checkCache = false;
  // With checkCache: a full check, every file hashed (the argument
  // "-verify").
  bool verify = false;
  // Fetch a changed file as a patch of its local copy where the version
  // publishes one (PatchPlan).
  bool patches = false;
  // Fetch whole files through the environment's transfer engine, streamed
  // into the staging folder, many at once (StreamedFetch); where there is
  // no engine the request service fetches as always.
  bool lineRate = false;
  // With lineRate: the player's cap from the command line in bytes per
  // second (0: none); BandwidthCap adds the setting file's.
  std::int64_t rateCap = 0;

  // The update host as a URL without a trailing "/": UpdateHost itself when
  // it is written with "https://", otherwise "http://" + UpdateHost.
  std::string UpdateHostUrl() const;
  // The address failure reports are posted to: the report host's URL (made
  // as UpdateHostUrl makes the update host's) followed by "/updatefailed".
  std::string ReportUrl() const;
};

// The host, key or root and check cache fixed when the program was built, the
// program's limits and no version yet.
UpdateSettings BuiltUpdateSettings();

}  // namespace vellumtide
