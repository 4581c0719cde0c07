// Renewing a published version's signature without repacking it, so that a
// studio can push its expiry on from a cron job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "trust/ed25519.h"

namespace vellumtide::publish {

// Replaces SITE/update/<version>/filelist.sig, in one rename, with one that
// states what the old one did but expires at expires (seconds since 1970
// UTC; nullopt: never), signed with key. The old one must hold first: well
// formed, made with key for version and over the list as it is now; an
// expired one is renewed all the same. patchlist.sig, when there is one, is
// checked over patchlist the same way and renewed with it. Raises
// EPublishError naming the first fault, the files then as they were.
void ResignVersion(const std::filesystem::path& site, std::int32_t version,
                   const Ed25519KeyPair& key,
                   std::optional<std::int64_t> expires);

}  // namespace vellumtide::publish
