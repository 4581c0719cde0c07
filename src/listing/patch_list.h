// "patchlist", published beside a version's packed files: per patch, the
// earlier content it applies to, the patch itself and what it makes.
//
// ASCII text, every line ending in LF (no CR), in this order:
//
//   vellumtide-patches 1
//   version <N>
//   patch <from> <source size> <source MD5> <source SHA-256> <patch size>
//         <patch SHA-256> <result size> <result SHA-256> <name>
//
// (one line per patch, 1 to kMaxPatchEntries of them). Fields are separated
// by one blank; digests are lower-case hex; sizes are decimal without sign
// or leading zero. <from> is an earlier version (1 to N-1). The name is the
// file list's name of the file ("\" between folders) and takes the rest of
// the line; a name and a <from> appear together once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide {

inline constexpr char kPatchListMagic[] = "vellumtide-patches 1";

struct PatchEntry {
  std::string name;  // as the file list names it
  std::int32_t fromVersion = 0;
  std::int64_t sourceSize = 0;
  std::string sourceMd5;     // 32 hex digits
  std::string sourceSha256;  // 64 hex digits
  std::int64_t patchSize = 0;
  std::string patchSha256;
  std::int64_t resultSize = 0;
  std::string resultSha256;
  bool operator==(const PatchEntry&) const = default;
};

struct PatchList {
  std::int32_t version = 0;
  std::vector<PatchEntry> patches;
  bool operator==(const PatchList&) const = default;
};

// The text of list, as ParsePatchList reads it back.
std::string FormatPatchList(const PatchList& list);

// Either the list or, when the text is out of shape in any way, why (one
// line naming the line number). Sizes must be below kUnpackedLimit and a
// patch no larger than MaxPackedSize of its result; names must stay inside
// the game folder. Pure; never raises for any bytes.
struct PatchListParse {
  std::optional<PatchList> list;
  std::string error;
};
PatchListParse ParsePatchList(std::string_view text);

// The patch file of a list name from version `from`, relative to its
// version folder, "/" between folders: "<name>_from<from>".
std::string PatchFileRelativePath(const std::string& listName,
                                  std::int32_t from);

}  // namespace vellumtide
