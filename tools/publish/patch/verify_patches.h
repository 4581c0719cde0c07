// Checking a published version's patches the way an updater would use them:
// the patch list against its signature, every patch file against the list,
// and every patch applied to the earlier version's file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "tools/publish/site/file_list.h"
#include "trust/ed25519.h"
#include "trust/signed_list_check.h"

namespace vellumtide::publish {

struct VerifiedPatches {
  std::size_t count = 0;  // patches listed
  // Of those, patches from versions SITE no longer holds: only their own
  // size and digest could be checked.
  std::size_t unapplied = 0;
};

// Checks SITE/update/<version>/patchlist when there is one (none: nothing
// to check): patchlist.sig holds for it as filelist.sig does for the list
// (key, version, expiry at now) and names every patch in list order with its
// SHA-256; every patch file has its listed size and SHA-256; applied to its
// earlier version's file (which must match that version's list and the
// listed source), it makes the listed result, which is the file entries and
// signedFiles (the version's list and signed digests) state. Raises
// EPublishError naming the first fault.
VerifiedPatches VerifyPatchList(const std::filesystem::path& site,
                                std::int32_t version,
                                const Ed25519PublicKey& key, std::int64_t now,
                                const std::vector<FileListEntry>& entries,
                                const SignedFileDigests& signedFiles);

}  // namespace vellumtide::publish
