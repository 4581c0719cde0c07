/*
 * Deletes old version folders from a remote. It lists the update folder, keeps the names that are
 * version numbers, passes over the newest o.prune of them and current, and purges the rest unless
 * getversion changed too recently. The listing comes first, so a remote with nothing to prune
 * costs no Stat.
 */
#include "tools/publish/push/version_prune.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tools/publish/push/local_version.h"
#include "tools/publish/site/site_layout.h"

namespace vellumtide::publish {

void PruneVersions(const RcloneRemote& remote, const PushOptions& o,
                   std::int32_t current, bool changing, PushResult& result) {
  std::vector<std::int32_t> versions;
  for (const RemoteEntry& e : remote.List(kUpdateFolderName, false, false, true)
                                  .value_or(std::vector<RemoteEntry>())) {
    const std::int32_t v = AnsweredVersion(e.path + ";");
    // Turning the number back into text lets only plain names through: "012" or "12a" cannot equal
    // it, so the path purged below is the folder that was listed.
    if (v > 0 && std::to_string(v) == e.path) versions.push_back(v);
  }
  std::sort(versions.rbegin(), versions.rend());
  std::vector<std::int32_t> old;
  // With versions 9, 8, 7, 6, o.prune 2 and current 6, the loop starts at 7 and only 7 is old.
  for (std::size_t i = static_cast<std::size_t>(o.prune); i < versions.size();
       ++i) {
    if (versions[i] != current) old.push_back(versions[i]);
  }
  if (old.empty()) return;
  std::string names;
  for (std::int32_t v : old)
    names += (names.empty() ? "" : ", ") + std::to_string(v);
  // Every version but the current one was left no later than getversion's
  // last change.
  const std::optional<RemoteEntry> answer = remote.Stat(kVersionFileName);
  // A change in progress or an absent getversion counts as a change right now, which starts the
  // grace time afresh.
  const std::int64_t changed = changing || !answer ? o.now : answer->modTime;
  if (o.now - changed < kPruneGraceSeconds) {
    if (o.report) {
      *o.report << (old.size() > 1 ? "Kept versions " : "Kept version ")
                << names << " on " << remote.shown()
                << ": getversion changed less than "
                << kPruneGraceSeconds / 3600
                << " hours ago (prune again after that)\n";
    }
    return;
  }
  for (std::int32_t v : old) {
    if (!o.dryRun) {
      remote.Purge(std::string(kUpdateFolderName) + "/" + std::to_string(v));
    }
    result.pruned.push_back(v);
  }
  if (o.report) {
    *o.report << (o.dryRun ? "Would remove" : "Removed")
              << (old.size() > 1 ? " versions " : " version ") << names
              << " from " << remote.shown() << "\n";
  }
}

}  // namespace vellumtide::publish
