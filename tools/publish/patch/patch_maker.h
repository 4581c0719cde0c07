// Patches for a version being packed: per changed file, from the content of
// each of the newest earlier versions the site holds, inflated from the site
// itself, so that no earlier game folder is needed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "listing/patch_list.h"
#include "tools/publish/common/pack_progress.h"
#include "tools/publish/site/file_list.h"
#include "trust/signature_file.h"

namespace vellumtide::publish {

struct PatchRequest {
  std::filesystem::path site;
  std::int32_t version = 0;
  // The version's packed files and list entries, as written.
  std::filesystem::path versionFolder;
  std::vector<FileListEntry> entries;
  int earlierVersions = 0;  // K: the newest K versions below version
  unsigned threads = 0;     // 0: one per core
  // At most this many patches are kept, those from the oldest versions
  // dropped first.
  std::size_t maxPatches = kMaxPatchEntries;
  PackProgress* progress = nullptr;  // told the patch jobs as they end
};

struct MadePatches {
  PatchList list;  // no patches: none was worth keeping
  std::int64_t patchBytes = 0;
  // One line per earlier file or patch not used, and why.
  std::vector<std::string> skipped;
};

// Writes each patch kept (at most half its file's packed size) to
// versionFolder / PatchFileRelativePath(name, from). An earlier packed file
// that does not unpack to what its list states is never used. Raises
// EPublishError when a patch cannot be written, EPackError when zstd cannot
// make one; patches already written stay for the caller to remove.
MadePatches MakePatches(const PatchRequest& request);

// The MD5 of content as a patch list states a source's: 32 lower-case hex
// digits.
std::string PatchSourceMd5(const std::string& content);

// What patchlist.sig states for the patch list text of version: its SHA-256
// and, per patch in list order, the patch's SHA-256 under its list name with
// the infix ("X_fromM", "\\" between folders). Raises EPublishError when
// text is no patch list.
SignedList PatchSignedList(const std::string& text, std::int32_t version,
                           std::optional<std::int64_t> expires);

}  // namespace vellumtide::publish
