// Publishing a packed version from SITE to a remote through rclone, in the
// order in which no player can see it half done: the packed files and
// patches the remote lacks, a check that every one is there, the patch list
// and its signature, the list and its signature, and getversion last.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/publish/common/pack_progress.h"

namespace vellumtide::publish {

// Versions are pruned only once getversion has named another for this long:
// lists are never cached (no-store), so this is for players that fetched an
// older version's list just before and are still downloading its files.
inline constexpr std::int64_t kPruneGraceSeconds = 24 * 60 * 60;

inline constexpr char kImmutableCacheControl[] =
    "Cache-Control: public, max-age=31536000, immutable";
inline constexpr char kNoStoreCacheControl[] = "Cache-Control: no-store";

struct PushOptions {
  std::filesystem::path site;
  std::string remote;  // as rclone takes it
  // The version to publish; none: the one SITE's getversion names.
  std::optional<std::int32_t> version;
  bool dryRun = false;     // read the remote, send nothing
  bool force = false;      // break another push's lock
  std::int32_t prune = 0;  // versions to keep; 0: prune nothing
  std::string rclone = "rclone";
  std::int64_t now = 0;  // seconds since 1970 UTC
  // Told the totals, then the files and bytes sent as they go.
  PackProgress* progress = nullptr;
  std::ostream* report = nullptr;  // one line per step
};

struct PushResult {
  std::int32_t version = 0;
  std::int64_t filesSent = 0;  // packed files, list and signature
  std::int64_t bytesSent = 0;
  std::int64_t filesPresent = 0;     // already on the remote, same size and MD5
  bool versionChanged = false;       // getversion was written
  std::vector<std::int32_t> pruned;  // removed, or to be with dryRun
};

// Raises EPublishError with one line, naming the remote as the user wrote
// it with secrets masked, and sends nothing more, when SITE's version is
// incomplete or does not verify (every packed file against the list, and the
// signature file when there is one), the remote cannot be read or written,
// another push holds its lock (PushLock), its getversion names a version
// above this one (looked at again just before it is written), or its
// version folder holds another file under a name of this version. A
// signature that the site renewed (resign) replaces the remote's when the
// list it signs is the same (see SitePush::Renews).
PushResult PushSite(const PushOptions& options);

}  // namespace vellumtide::publish
