// Publishing one version of a game folder into an update tree (SITE):
// SITE/update/<N>/ with the packed files and the file list, and
// SITE/getversion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/publish/common/pack_progress.h"
#include "tools/publish/site/file_list.h"
#include "trust/ed25519.h"

namespace vellumtide::publish {

struct PackOptions {
  std::filesystem::path game;
  std::int32_t version = 0;  // 1 or more
  std::filesystem::path site;
  // The previous version's game folder or its published file list; empty for
  // none. Files it has that the game folder lacks get deletion markers; the
  // markers of a previous list are kept for files that are still gone.
  std::filesystem::path previous;
  bool makeCurrent = true;  // write getversion
  int level = 6;            // zlib level 0..9
  unsigned threads = 0;     // 0: one per core
  // With a key, filelist.sig is written beside the list (signature_file.h).
  std::optional<Ed25519KeyPair> signingKey;
  std::optional<std::int64_t> expires;  // seconds since 1970 UTC
  // Patches from the newest this many earlier versions in SITE (0: none).
  int patchVersions = 3;
  // Told the totals once the tree is checked, then every file packed, then
  // the patch jobs.
  PackProgress* progress = nullptr;
};

struct PackResult {
  std::vector<FileListEntry> entries;  // as listed, in list order
  int markerCount = 0;
  std::int64_t gameBytes = 0;    // sum of the files' sizes
  std::int64_t packedBytes = 0;  // sum of the packed files' sizes
  // The earlier version whose packed files were offered (0: none), and how
  // many of them were taken.
  std::int32_t reusedFrom = 0;
  std::int64_t reusedFiles = 0;
  std::int64_t patchCount = 0;  // patches kept
  std::int64_t patchBytes = 0;
  // One line per earlier file or version that no patch was made from, and
  // why.
  std::vector<std::string> patchSkipped;
};

// The packed file of a file that the newest earlier version in SITE lists
// with the same name, size and list hash is taken from there (hard-linked or
// copied) when that version was packed with the same compressor and level
// and the file passes TakeEarlierPacked's checks; the result is byte for
// byte what packing it would write. Every file is read and hashed either way.
//
// With patchVersions, each file whose content differs from a file of the
// same name in one of the newest patchVersions earlier versions in SITE gets
// a patch from that one (patch_maker.h) where it is at most half its packed
// size; "patchlist" indexes the patches, and with a key "patchlist.sig" signs
// them. Without a patch kept, neither is written.
//
// Checks everything first and refuses, touching nothing in SITE, what the
// updater could not take (see update_limits.h; fewer than 100 or more than
// 5000 entries, a version already published, ...). Then packs into a
// temporary folder beside SITE (the signature file too, with a key), moves
// it in as SITE/update/<N> in one rename
// and, with makeCurrent, replaces getversion in one rename. Raises
// EPublishError with a one-line message; on a failure while writing, the
// temporary folder is removed and SITE is as before.
PackResult PackGame(const PackOptions& options);

}  // namespace vellumtide::publish
