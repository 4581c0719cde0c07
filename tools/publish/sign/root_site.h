// The chain of roots of trust in a site: SITE/root/1, root/2, ... (see
// trust/root_file.h), which updaters built with root 1 walk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vellumtide::publish {

// The site's folder of roots.
std::filesystem::path RootFolder(const std::filesystem::path& site);

// Adds rootText to the site's chain as root N + 1 (root 1 when the site has
// none): root 1 must be signed by a threshold of its own keys, a later one by
// a threshold of the newest root's keys and of its own, as updaters check.
// Walks the site's chain first. Returns the version published. Raises
// EPublishError, writing nothing, when the chain or the root does not hold.
std::int32_t PublishRoot(const std::filesystem::path& site,
                         const std::string& rootText);

}  // namespace vellumtide::publish
