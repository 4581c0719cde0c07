// The chain of roots of trust in a site: SITE/root/1, root/2, ... (see
// trust/root_file.h), which updaters built with root 1 walk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vellumtide::publish {

// The site's folder of roots.
std::filesystem::path RootFolder(const std::filesystem::path& site);

// The site's chain of roots, root/1 first, each checked as updaters check
// it (root 1 signed by a threshold of its own keys, each later one by a
// threshold of the previous one's keys and of its own); empty when the site
// has none. Raises EPublishError naming the first root that does not hold.
std::vector<std::string> ReadSiteRoots(const std::filesystem::path& site);

// Adds rootText to the site's chain as root N + 1 (root 1 when the site has
// none): root 1 must be signed by a threshold of its own keys, a later one by
// a threshold of the newest root's keys and of its own, as updaters check.
// Walks the site's chain first. Returns the version published. Raises
// EPublishError, writing nothing, when the chain or the root does not hold.
std::int32_t PublishRoot(const std::filesystem::path& site,
                         const std::string& rootText);

}  // namespace vellumtide::publish
