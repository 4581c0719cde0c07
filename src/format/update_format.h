// The update format as the publishing tool writes it and the updater reads
// it: the update tree's names, the file list's limits and the packed file's
// header. Both sides take these from here so that they cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vellumtide {

// The tree the update host serves: "getversion", and per version
// "update/<N>/filelist" and one packed file "update/<N>/<name>_" per entry,
// "/" between folders.
inline constexpr char kVersionFileName[] = "getversion";
inline constexpr char kUpdateFolderName[] = "update";
inline constexpr char kFileListName[] = "filelist";
// The list's signature file beside it (trust/signature_file.h has its
// format).
inline constexpr char kSignatureFileName[] = "filelist.sig";
inline constexpr char kPackedFileSuffix[] = "_";

// What the updater leaves in the staging folder beside the files for the
// installer to check them against: the version's list and, with a key, its
// signature file, as received. A leading "." keeps them out of the install:
// the installer skips such names and pack refuses them.
inline constexpr char kStagedListName[] = ".vellumtide-filelist";
inline constexpr char kStagedSignatureName[] = ".vellumtide-filelist.sig";
// The record, beside the game, of the newest signed version installed
// there; only the installer writes it.
inline constexpr char kInstalledVersionName[] = ".vellumtide-installed";

// The update host's chain of roots of trust, "root/<N>" (trust/root_file.h).
inline constexpr char kRootFolderName[] = "root";
// The roots taken after the built-in one, one after the other: left by the
// updater in the staging folder for the installer, which walks them again,
// and kept by the installer beside the game, where later walks start from
// them, so that a host serving an older chain cannot take a player back.
inline constexpr char kRootChainName[] = ".vellumtide-roots";

// A list of fewer entries is refused; the updater reads no more than the
// maximum.
inline constexpr std::int32_t kMinListEntries = 100;
inline constexpr std::int32_t kMaxListEntries = 5000;
// The longest list line the updater provides for: a name of up to 259
// characters (a Windows path), ";", 12 hash digits, two sizes of up to 11
// characters with their ";", and CR LF come to 298 bytes; rounded up. A list
// body is at most that for every entry it may hold: 2,560,000 bytes.
inline constexpr std::int64_t kMaxListLineBytes = 512;
inline constexpr std::int64_t kMaxListBytes =
    kMaxListEntries * kMaxListLineBytes;
// A list entry's hash: the first 12 upper-case hex digits of the MD5 digest
// of the unpacked content.
inline constexpr std::size_t kListHashLength = 12;

// A packed file: a 12-byte header that begins with the unpacked length
// (32-bit little-endian), then a zlib stream.
inline constexpr std::size_t kPackedHeaderSize = 12;
// Unpacked lengths must be below this.
inline constexpr std::int32_t kUnpackedLimit = std::int32_t{1} << 28;

// The longest packed file of size unpacked bytes that any deflate encoder
// can make: the header, the zlib wrapper and the larger worst case of zlib
// (deflateBound for any settings, as older zlib gives it) and libdeflate
// (stored blocks of at least 5000 bytes, 5 bytes each, and its padding). A
// listed packed size above it cannot be that file.
inline constexpr std::int64_t MaxPackedSize(std::int64_t size) {
  const std::int64_t n = size < 0 ? 0 : size;
  const std::int64_t zlib = n + ((n + 7) >> 3) + ((n + 63) >> 6) + 5;
  const std::int64_t blocks = n == 0 ? 1 : (n + 4999) / 5000;
  const std::int64_t libdeflate = n + 5 * blocks + 9;
  constexpr std::int64_t kZlibWrapper = 6;
  return static_cast<std::int64_t>(kPackedHeaderSize) + kZlibWrapper +
         (zlib > libdeflate ? zlib : libdeflate);
}

// Patches, beside a version's packed files: "update/<N>/patchlist" names,
// per patch, the earlier content it applies to and what it makes; with a key
// "patchlist.sig" signs it. The patch from version M of a listed name is
// "<name>_from<M>": it ends in a digit, so it is never a packed file ("_")
// nor a deletion marker ("_del"). Updaters that know nothing of patches
// never ask for these names.
inline constexpr char kPatchListName[] = "patchlist";
inline constexpr char kPatchSignatureName[] = "patchlist.sig";
inline constexpr char kPatchNameInfix[] = "_from";
// A patch list names no more patches than this, in lines of at most
// kMaxListLineBytes plus its digests' 200 bytes.
inline constexpr std::int32_t kMaxPatchEntries = 8 * kMaxListEntries;
inline constexpr std::int64_t kMaxPatchLineBytes = kMaxListLineBytes + 256;
inline constexpr std::int64_t kMaxPatchListBytes =
    kMaxPatchEntries * kMaxPatchLineBytes;

// A deletion marker: an empty file "<name>_del" that makes the installer
// delete <name>.
inline constexpr char kDeletionSuffix[] = "_del";

inline bool IsDeletionMarker(std::string_view name) {
  return name.ends_with(kDeletionSuffix);
}

// The files beside the game that the updater and its installer keep: the
// log of the entry point and of install mode, and the window's log of one
// run, whose tail a failure report carries.
inline constexpr char kGameLogName[] = "GameUpdate.log";
inline constexpr char kRunLogName[] = "updating.log";
// The installer the hand-off starts, a copy of the updater beside the game,
// and the name in upper case that the program's own path and install mode
// look for.
inline constexpr char kInstallerName[] = "InstallUpdate.exe";
inline constexpr char kInstallerNameUpper[] = "INSTALLUPDATE.EXE";
// The installer's successor waits beside the running one under its name
// with this appended.
inline constexpr char kNewInstallerSuffix[] = ".NEW";
// Where the update host takes failure reports.
inline constexpr char kFailureReportPath[] = "/updatefailed";

// True when path names the installer, whose file install mode never
// replaces: its successor is written beside it with kNewInstallerSuffix.
inline bool NamesInstaller(std::string_view path) {
  return path.find(kInstallerNameUpper) != std::string_view::npos;
}

// The name a deletion marker deletes ("" for "_del" alone).
inline std::string_view MarkedName(std::string_view marker) {
  return marker.substr(
      0, marker.size() - std::string_view(kDeletionSuffix).size());
}

}  // namespace vellumtide
