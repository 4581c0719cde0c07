// Removing the versions a remote no longer needs after a push.
#pragma once

#include <cstdint>

#include "tools/publish/push/push_site.h"
#include "tools/publish/push/rclone_remote.h"

namespace vellumtide::publish {

// Removes from remote the versions older than the newest o.prune, never
// current, and only once getversion has named another for
// kPruneGraceSeconds (changing: it is being changed now); with o.dryRun
// removes nothing. Says what it did or kept on o.report and adds the
// versions to result.pruned.
void PruneVersions(const RcloneRemote& remote, const PushOptions& o,
                   std::int32_t current, bool changing, PushResult& result);

}  // namespace vellumtide::publish
