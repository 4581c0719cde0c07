#include "tools/publish/pack/pack_game.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>

#include "lib/file_helpers.h"
#include "lib/unique_fd.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/common/replace_file.h"
#include "tools/publish/common/staging_folder.h"
#include "tools/publish/pack/game_tree.h"
#include "tools/publish/pack/parallel_packer.h"
#include "tools/publish/patch/patch_maker.h"
#include "tools/publish/site/site_file.h"
#include "tools/publish/site/site_layout.h"
#include "tools/publish/site/update_limits.h"
#include "tools/publish/site/zlib_compressor.h"
#include "trust/signature_file.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

namespace {

// The names of the previous version: the files of its game folder, or the
// entries of its list.
std::vector<std::string> PreviousNames(const fs::path& previous) {
  std::error_code ec;
  std::vector<std::string> names;
  if (fs::is_directory(previous, ec)) {
    for (GameFile& f : ListGameFiles(previous))
      names.push_back(std::move(f.name));
    return names;
  }
  if (!fs::is_regular_file(previous, ec)) {
    throw EPublishError("previous version not found: " + previous.string());
  }
  const std::string text =
      ReadSiteFile(previous, kMaxListBytes).value_or(std::string());
  try {
    for (FileListEntry& e : ReadFileList(text))
      names.push_back(std::move(e.name));
  } catch (const EPublishError& e) {
    throw EPublishError(previous.string() + " is not a file list: " + e.what());
  }
  return names;
}

// The file list of the newest version site holds other than version; empty
// when it holds none.
fs::path NewestPublishedList(const fs::path& site, std::int32_t version) {
  const std::vector<std::int32_t> versions = PublishedVersions(site);
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (*it != version) return VersionFolder(site, *it) / kFileListName;
  }
  return {};
}

// Points every file of sources at its packed file in the newest version
// below version, when that one was packed as this pack will pack (record).
// Returns that version, or 0 for none.
std::int32_t OfferEarlierPacked(const fs::path& site, std::int32_t version,
                                const std::string& record,
                                std::vector<PackSource>& sources) {
  std::int32_t earlier = 0;
  for (std::int32_t v : PublishedVersions(site)) {
    if (v < version) earlier = v;
  }
  if (earlier == 0) return 0;
  const fs::path folder = VersionFolder(site, earlier);
  // Anything unreadable or odd there only means packing from scratch.
  try {
    if (ReadSiteFile(folder / kPackingRecordName, record.size() + 1) !=
        record) {
      return 0;
    }
    std::map<std::string, FileListEntry> listed;
    const std::optional<std::string> list =
        ReadSiteFile(folder / kFileListName, kMaxListBytes);
    for (FileListEntry& e : ReadFileList(list.value_or(""))) {
      std::string name = e.name;
      listed.emplace(std::move(name), std::move(e));
    }
    for (PackSource& s : sources) {
      const auto it = listed.find(s.name);
      if (it == listed.end() || s.path.empty()) continue;
      s.earlier =
          EarlierPacked{folder / PackedFileRelativePath(s.name), it->second};
    }
  } catch (const EPublishError&) {
    for (PackSource& s : sources) s.earlier.reset();
    return 0;
  }
  return earlier;
}

// Refuses a tree in which a packed file would need the place of a folder, or
// a folder the place of the list.
void CheckPlaces(const std::vector<PackSource>& sources) {
  std::set<std::string> files;
  std::set<std::string> folders;
  for (const PackSource& s : sources) {
    const std::string path = PackedFileRelativePath(s.name);
    files.insert(path);
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      folders.insert(path.substr(0, slash));
    }
  }
  const std::pair<const char*, const char*> own[] = {
      {kFileListName, "the file list"},
      {kSignatureFileName, "the signature file"},
      {kPatchListName, "the patch list"},
      {kPatchSignatureName, "the patch list's signature"}};
  for (const auto& [name, what] : own) {
    if (folders.count(name)) {
      throw EPublishError(std::string("a top-level folder named \"") + name +
                          "\" would hide " + what);
    }
  }
  for (const std::string& folder : folders) {
    if (files.count(folder)) {
      throw EPublishError("the packed file " + folder +
                          " would need the place of a folder of that name");
    }
  }
}

// The folders that names ("\\" between folders) lie in, at every depth.
std::set<std::string> FoldersOf(const std::vector<std::string>& names) {
  std::set<std::string> folders;
  for (const std::string& name : names) {
    for (std::size_t sep = name.find('\\'); sep != std::string::npos;
         sep = name.find('\\', sep + 1)) {
      folders.insert(name.substr(0, sep));
    }
  }
  return folders;
}

// Refuses a version that turns a folder of the previous one into a file or a
// file into a folder: the installer copies into existing folders and deletes
// files only, so such a version could never be installed.
void CheckShapes(const std::vector<std::string>& current,
                 const std::vector<std::string>& previous) {
  std::set<std::string> oldFiles;
  for (const std::string& old : previous) {
    oldFiles.insert(IsDeletionMarker(old) ? std::string(MarkedName(old)) : old);
  }
  const std::set<std::string> oldFolders = FoldersOf(previous);
  for (const std::string& name : current) {
    if (oldFolders.count(name)) {
      throw EPublishError("cannot publish " + name +
                          ": it is a folder in the previous version, and the "
                          "installer cannot turn a folder into a file");
    }
  }
  for (const std::string& folder : FoldersOf(current)) {
    if (oldFiles.count(folder)) {
      throw EPublishError("cannot publish the folder " + folder +
                          ": it is a file in the previous version, and the "
                          "installer cannot turn a file into a folder");
    }
  }
}

// Writes patchlist and, with a key, patchlist.sig, bound to the version and
// expiring with its list.
void WritePatchList(const fs::path& folder, const PatchList& patches,
                    const PackOptions& options) {
  const std::string text = FormatPatchList(patches);
  ReplaceFile(folder / kPatchListName, text);
  if (!options.signingKey) return;
  ReplaceFile(folder / kPatchSignatureName,
              WriteSignatureFile(
                  PatchSignedList(text, options.version, options.expires),
                  *options.signingKey, SignatureKind::kPatchList));
}

fs::path AbsoluteSite(const fs::path& site) {
  std::error_code ec;
  fs::path abs = fs::weakly_canonical(fs::absolute(site, ec), ec);
  if (ec || abs.empty())
    throw EPublishError("bad site folder: " + site.string());
  if (!abs.has_filename()) abs = abs.parent_path();
  return abs;
}

// One pack, step by step: everything is checked before SITE is touched,
// then the version is packed beside SITE and moved in by renames.
class VersionPack {
 public:
  explicit VersionPack(const PackOptions& options) : o_(options) {}

  PackResult Run() {
    CheckFolders();
    ListSources();
    CompareWithPrevious();
    CheckEntries();
    // Everything is checked: from here on SITE changes only by renames.
    PackIntoStaging();
    if (o_.patchVersions > 0) MakeVersionPatches();
    MoveIn();
    return result_;
  }

 private:
  void CheckFolders() {
    if (o_.version <= 0) throw EPublishError("the version must be 1 or more");
    if (o_.level < 0 || o_.level > 9) {
      throw EPublishError("the compression level must be 0 to 9");
    }
    std::error_code ec;
    site_ = AbsoluteSite(o_.site);
    if (fs::exists(site_, ec) && !fs::is_directory(site_, ec)) {
      throw EPublishError("the site is not a folder: " + site_.string());
    }
    versionFolder_ = VersionFolder(site_, o_.version);
    if (fs::exists(fs::symlink_status(versionFolder_, ec))) {
      throw EPublishError("version " + std::to_string(o_.version) +
                          " is already published in " + site_.string());
    }
    const fs::path game = fs::weakly_canonical(fs::absolute(o_.game, ec), ec);
    if (site_ == game || site_.string().starts_with(game.string() + "/")) {
      throw EPublishError("the site folder lies inside the game folder");
    }
  }

  void ListSources() {
    for (GameFile& f : ListGameFiles(o_.game)) {
      if (std::string why = NameRefusal(f.name); !why.empty()) {
        throw EPublishError("cannot publish " + f.name + ": " + why);
      }
      if (IsDeletionMarker(f.name)) {
        throw EPublishError("cannot publish " + f.name +
                            ": the installer takes names ending in \"_del\" "
                            "as deletion markers");
      }
      present_.insert(f.name);
      result_.gameBytes += f.size;
      sources_.push_back(
          {std::move(f.name), std::move(f.path), f.size, f.id, {}});
    }
  }

  void CompareWithPrevious() {
    // Without a previous version named, the newest published one is still
    // checked against: players update from it.
    const fs::path compared = o_.previous.empty()
                                  ? NewestPublishedList(site_, o_.version)
                                  : o_.previous;
    const std::vector<std::string> previous =
        compared.empty() ? std::vector<std::string>() : PreviousNames(compared);
    CheckShapes(std::vector<std::string>(present_.begin(), present_.end()),
                previous);
    if (!o_.previous.empty()) AddMarkers(previous);
  }

  void AddMarkers(const std::vector<std::string>& previous) {
    std::set<std::string> markers;
    for (const std::string& old : previous) {
      // A previous list carries markers of its own: keep those still valid.
      const std::string gone =
          IsDeletionMarker(old) ? std::string(MarkedName(old)) : old;
      // Installed games hold the installer and its logs without a list
      // naming them: they are left alone, never marked.
      if (present_.count(gone) || IsInstallerOwnFile(gone)) continue;
      if (std::string why = NameRefusal(gone); !why.empty()) {
        throw EPublishError("cannot mark " + gone + " as deleted: " + why);
      }
      markers.insert(gone + kDeletionSuffix);
    }
    for (const std::string& m : markers) sources_.push_back({m, {}, 0, {}, {}});
    result_.markerCount = static_cast<int>(markers.size());
  }

  void CheckEntries() {
    std::stable_sort(sources_.begin(), sources_.end(),
                     [](const PackSource& a, const PackSource& b) {
                       return a.name < b.name;
                     });
    const auto count = static_cast<std::int64_t>(sources_.size());
    if (count < kMinListEntries || count > kMaxListEntries) {
      throw EPublishError("the version has " + std::to_string(count) +
                          " entries; the updater takes " +
                          std::to_string(kMinListEntries) + " to " +
                          std::to_string(kMaxListEntries));
    }
    std::vector<std::string> names;
    for (const PackSource& source : sources_) names.push_back(source.name);
    if (std::string why = CaseCollisionRefusal(names); !why.empty()) {
      throw EPublishError(why);
    }
    CheckPlaces(sources_);
  }

  void PackIntoStaging() {
    std::error_code ec;
    fs::create_directories(site_.parent_path(), ec);
    staging_.emplace(site_.parent_path());
    staged_ = staging_->path() / std::to_string(o_.version);
    for (const PackSource& s : sources_) {
      fs::create_directories(
          (staged_ / PackedFileRelativePath(s.name)).parent_path(), ec);
      if (ec) {
        throw EPublishError("cannot create a folder in " + staged_.string() +
                            ": " + ec.message());
      }
    }
    const std::string record = CompressorIdentity(o_.level);
    result_.reusedFrom =
        OfferEarlierPacked(site_, o_.version, record, sources_);
    if (o_.progress) {
      o_.progress->SetTotals(static_cast<std::int64_t>(sources_.size()),
                             result_.gameBytes);
    }
    std::vector<Sha256Digest> digests;
    result_.entries = PackSources(sources_, staged_, o_.level, o_.threads,
                                  o_.signingKey ? &digests : nullptr,
                                  o_.progress, &result_.reusedFiles);
    ReplaceFile(staged_ / kPackingRecordName, record);
    for (const FileListEntry& e : result_.entries)
      result_.packedBytes += e.packedSize;
    const std::string list = FormatFileList(result_.entries);
    ReplaceFile(staged_ / kFileListName, list);
    if (o_.signingKey) WriteListSignature(list, digests);
  }

  void WriteListSignature(const std::string& list,
                          const std::vector<Sha256Digest>& digests) {
    SignedList signedList;
    signedList.version = o_.version;
    signedList.expires = o_.expires;
    signedList.listSha256 = Sha256(list.data(), list.size());
    for (std::size_t i = 0; i < result_.entries.size(); ++i) {
      signedList.files.push_back({result_.entries[i].name, digests[i]});
    }
    ReplaceFile(staged_ / kSignatureFileName,
                WriteSignatureFile(signedList, *o_.signingKey));
  }

  void MakeVersionPatches() {
    PatchRequest request;
    request.site = site_;
    request.version = o_.version;
    request.versionFolder = staged_;
    request.entries = result_.entries;
    request.earlierVersions = o_.patchVersions;
    request.threads = o_.threads;
    // A signature file names at most as many files as a list holds.
    request.maxPatches =
        o_.signingKey ? kMaxSignedFiles : std::size_t{kMaxPatchEntries};
    request.progress = o_.progress;
    MadePatches patches = MakePatches(request);
    result_.patchSkipped = std::move(patches.skipped);
    result_.patchCount = static_cast<std::int64_t>(patches.list.patches.size());
    result_.patchBytes = patches.patchBytes;
    if (result_.patchCount > 0) WritePatchList(staged_, patches.list, o_);
  }

  void MoveIn() {
    std::error_code ec;
    fs::create_directories(site_ / kUpdateFolderName, ec);
    if (ec) {
      throw EPublishError("cannot create " +
                          (site_ / kUpdateFolderName).string() + ": " +
                          ec.message());
    }
    if (rename(staged_.c_str(), versionFolder_.c_str()) != 0) {
      throw EPublishError("cannot move the packed version into " +
                          versionFolder_.string() + ": " + strerror(errno));
    }
    if (o_.makeCurrent) {
      ReplaceFile(site_ / kVersionFileName, VersionAnswer(o_.version));
    }
  }

  const PackOptions& o_;
  PackResult result_;
  fs::path site_;           // absolute
  fs::path versionFolder_;  // where the version goes in SITE
  std::vector<PackSource> sources_;
  std::set<std::string> present_;  // the game folder's names
  std::optional<StagingFolder> staging_;
  fs::path staged_;  // the version being packed, in staging_
};

}  // namespace

PackResult PackGame(const PackOptions& options) {
  return VersionPack(options).Run();
}

}  // namespace vellumtide::publish
