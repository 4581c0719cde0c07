#include "tools/publish/push/push_site.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>

#include "codec/md5_digest.h"
#include "lib/str_helpers.h"
#include "lib/unique_fd.h"
#include "listing/patch_list.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/push/rclone_remote.h"
#include "tools/publish/site/file_list.h"
#include "tools/publish/site/site_file.h"
#include "tools/publish/site/site_layout.h"
#include "trust/signature_file.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxVersionAnswer = 64;

struct LocalFile {
  std::string rel;  // in the version folder, "/" between folders
  std::int64_t size = 0;
  std::string md5;  // lower-case hex, as rclone gives it
};

std::string FileMd5(const fs::path& file) {
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    throw EPublishError("cannot read " + file.string() + ": " +
                        strerror(errno));
  }
  Md5Stream md5;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    std::size_t done = 0;
    if (int err = ReadUpTo(fd.get(), buffer.data(), buffer.size(), &done)) {
      throw EPublishError("cannot read " + file.string() + ": " +
                          strerror(err));
    }
    md5.Add(buffer.data(), done);
    if (done < buffer.size()) break;
  }
  std::string hex = md5.FinishHex();
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return hex;
}

// The version a getversion body names ("N;"); 0 when it names none.
std::int32_t AnsweredVersion(const std::string& answer) {
  std::int64_t number = 0;
  const char* end = answer.data() + answer.size();
  const auto [ptr, ec] = std::from_chars(answer.data(), end, number);
  if (ec != std::errc() || ptr == answer.data() || ptr == end || *ptr != ';' ||
      number <= 0 || number > INT32_MAX) {
    return 0;
  }
  return static_cast<std::int32_t>(number);
}

// The file rel of folder, which must have the size that `lister` states.
LocalFile ListedFile(const fs::path& folder, const std::string& rel,
                     std::int64_t listed, const char* lister) {
  std::error_code ec;
  const auto size = fs::file_size(folder / rel, ec);
  if (ec || static_cast<std::int64_t>(size) != listed) {
    throw EPublishError(
        (folder / rel).string() +
        (ec ? " is missing"
            : std::string(" is not the size ") + lister + " states"));
  }
  return {rel, listed, {}};
}

// The files of SITE's version: the packed files, then the list and its
// signature; each checked against the list and digested.
std::vector<LocalFile> LocalFiles(const fs::path& folder,
                                  std::int32_t version) {
  const std::optional<std::string> list =
      ReadSiteFile(folder / kFileListName, kMaxListBytes);
  if (!list) {
    throw EPublishError("version " + std::to_string(version) +
                        " is not packed in " +
                        folder.parent_path().parent_path().string());
  }
  std::vector<LocalFile> files;
  for (const FileListEntry& e : ReadFileList(*list)) {
    files.push_back(ListedFile(folder, PackedFileRelativePath(e.name),
                               e.packedSize, "the list"));
  }
  // Patches are immutable files of the version like the packed ones.
  if (const std::optional<std::string> patches =
          ReadSiteFile(folder / kPatchListName, kMaxPatchListBytes)) {
    const PatchListParse parse = ParsePatchList(*patches);
    if (!parse.list) {
      throw EPublishError((folder / kPatchListName).string() + ": " +
                          parse.error);
    }
    for (const PatchEntry& p : parse.list->patches) {
      files.push_back(ListedFile(folder,
                                 PatchFileRelativePath(p.name, p.fromVersion),
                                 p.patchSize, "the patch list"));
    }
  }
  // In the order they are sent: the patch list before the file list.
  for (const char* name : {kPatchListName, kPatchSignatureName, kFileListName,
                           kSignatureFileName}) {
    std::error_code ec;
    const auto size = fs::file_size(folder / name, ec);
    if (!ec) files.push_back({name, static_cast<std::int64_t>(size), {}});
  }
  for (LocalFile& f : files) f.md5 = FileMd5(folder / f.rel);
  return files;
}

bool IsPatchMeta(const LocalFile& f) {
  return f.rel == kPatchListName || f.rel == kPatchSignatureName;
}

bool IsMeta(const LocalFile& f) {
  return IsPatchMeta(f) || f.rel == kFileListName ||
         f.rel == kSignatureFileName;
}

std::size_t PackedCount(const std::vector<LocalFile>& files) {
  return static_cast<std::size_t>(
      std::count_if(files.begin(), files.end(),
                    [](const LocalFile& f) { return !IsMeta(f); }));
}

using RemoteFiles = std::map<std::string, RemoteEntry>;

RemoteFiles ListVersion(const RcloneRemote& remote, const std::string& rel) {
  RemoteFiles files;
  for (RemoteEntry& e :
       remote.List(rel, true, true).value_or(std::vector<RemoteEntry>())) {
    std::string path = e.path;
    files.emplace(std::move(path), std::move(e));
  }
  return files;
}

enum class Held { kNo, kSame, kUnfinished };

// Whether the first size bytes of file are prefix.
bool StartsWith(const fs::path& file, const std::string& prefix) {
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::string head(prefix.size(), '\0');
  std::size_t done = 0;
  return fd.valid() &&
         ReadUpTo(fd.get(), head.data(), head.size(), &done) == 0 &&
         done == head.size() && head == prefix;
}

// Whether the remote holds f (local at folder). A file that is the start of
// f where the version's list is not there yet is what a push stopped
// mid-file leaves (SFTP and folders are written in place); anything else
// that differs raises.
Held Holds(const RcloneRemote& remote, const RemoteFiles& held,
           const std::string& rel, const fs::path& folder, const LocalFile& f) {
  const auto it = held.find(f.rel);
  if (it == held.end()) return Held::kNo;
  const std::string where = remote.shown() + " " + rel + "/" + f.rel;
  if (it->second.size < f.size && held.count(kFileListName) == 0) {
    const std::optional<std::string> start = remote.Read(
        rel + "/" + f.rel, static_cast<std::size_t>(it->second.size));
    if (start && StartsWith(folder / f.rel, *start)) return Held::kUnfinished;
  }
  if (it->second.md5.empty() && it->second.size == f.size) {
    throw EPublishError(where +
                        ": the remote gives no MD5 digest, so it "
                        "cannot be told apart from another file");
  }
  if (it->second.size != f.size || it->second.md5 != f.md5) {
    throw EPublishError(where +
                        " holds other content than the site's; a published "
                        "name never changes (nothing sent)");
  }
  return Held::kSame;
}

void Prune(const RcloneRemote& remote, const PushOptions& o,
           std::int32_t current, bool changing, PushResult& result) {
  std::vector<std::int32_t> versions;
  for (const RemoteEntry& e : remote.List(kUpdateFolderName, false, false, true)
                                  .value_or(std::vector<RemoteEntry>())) {
    const std::int32_t v = AnsweredVersion(e.path + ";");
    if (v > 0 && std::to_string(v) == e.path) versions.push_back(v);
  }
  std::sort(versions.rbegin(), versions.rend());
  std::vector<std::int32_t> old;
  for (std::size_t i = static_cast<std::size_t>(o.prune); i < versions.size();
       ++i) {
    if (versions[i] != current) old.push_back(versions[i]);
  }
  if (old.empty()) return;
  std::string names;
  for (std::int32_t v : old)
    names += (names.empty() ? "" : ", ") + std::to_string(v);
  // Every version but the current one was left no later than getversion's
  // last change.
  const std::optional<RemoteEntry> answer = remote.Stat(kVersionFileName);
  const std::int64_t changed = changing || !answer ? o.now : answer->modTime;
  if (o.now - changed < kPruneGraceSeconds) {
    if (o.report) {
      *o.report << (old.size() > 1 ? "Kept versions " : "Kept version ")
                << names << " on " << remote.shown()
                << ": getversion changed less than "
                << kPruneGraceSeconds / 3600
                << " hours ago (prune again after that)\n";
    }
    return;
  }
  for (std::int32_t v : old) {
    if (!o.dryRun) {
      remote.Purge(std::string(kUpdateFolderName) + "/" + std::to_string(v));
    }
    result.pruned.push_back(v);
  }
  if (o.report) {
    *o.report << (o.dryRun ? "Would remove" : "Removed")
              << (old.size() > 1 ? " versions " : " version ") << names
              << " from " << remote.shown() << "\n";
  }
}

}  // namespace

PushResult PushSite(const PushOptions& o) {
  const RcloneRemote remote(o.remote, o.rclone);
  PushResult result;
  if (o.version) {
    result.version = *o.version;
  } else {
    const std::optional<std::string> answer =
        ReadSiteFile(o.site / kVersionFileName, kMaxVersionAnswer);
    result.version = answer ? AnsweredVersion(*answer) : 0;
    if (result.version == 0) {
      throw EPublishError((o.site / kVersionFileName).string() +
                          " names no version; give --version");
    }
  }
  const std::int32_t version = result.version;
  // Absolute, so that rclone never takes the path for one of its options.
  const fs::path folder = VersionFolder(fs::absolute(o.site), version);
  const std::vector<LocalFile> files = LocalFiles(folder, version);

  std::int32_t remoteVersion = 0;
  // Listed before it is read: backends differ in how they say that a file
  // to read is missing, not in how they list.
  const std::vector<RemoteEntry> top =
      remote.List("", false, false).value_or(std::vector<RemoteEntry>());
  const bool answers = std::any_of(
      top.begin(), top.end(),
      [](const RemoteEntry& e) { return e.path == kVersionFileName; });
  if (const std::optional<std::string> answer =
          answers ? remote.Read(kVersionFileName, kMaxVersionAnswer)
                  : std::nullopt) {
    remoteVersion = AnsweredVersion(*answer);
    if (remoteVersion == 0) {
      throw EPublishError(remote.shown() +
                          " getversion names no version; nothing sent");
    }
  }
  if (remoteVersion > version) {
    throw EPublishError(remote.shown() + " already answers version " +
                        std::to_string(remoteVersion) + "; version " +
                        std::to_string(version) +
                        " is not above it (nothing sent)");
  }
  const std::string rel =
      std::string(kUpdateFolderName) + "/" + std::to_string(version);
  const RemoteFiles held = ListVersion(remote, rel);
  std::vector<const LocalFile*> packed;
  std::vector<const LocalFile*> meta;
  std::vector<const LocalFile*> unfinished;
  std::int64_t packedBytes = 0;
  for (const LocalFile& f : files) {
    const Held h = Holds(remote, held, rel, folder, f);
    if (h == Held::kSame) {
      ++result.filesPresent;
      continue;
    }
    if (h == Held::kUnfinished) unfinished.push_back(&f);
    const bool isMeta = IsMeta(f);
    (isMeta ? meta : packed).push_back(&f);
    if (!isMeta) packedBytes += f.size;
  }
  const bool changing = remoteVersion != version;
  std::ostream* report = o.report;
  if (report) {
    *report << (o.dryRun ? "Would push" : "Pushing") << " version " << version
            << " to " << remote.shown() << ": " << packed.size() << " of "
            << PackedCount(files) << " packed files to send ("
            << SizeToStr(packedBytes) << "), " << result.filesPresent
            << " files already there\n";
  }
  if (o.dryRun) {
    if (report) {
      for (const LocalFile* f : packed)
        *report << "  " << rel << "/" << f->rel << "\n";
      for (const LocalFile* f : meta)
        *report << "  " << rel << "/" << f->rel << "\n";
      if (changing) *report << "  " << kVersionFileName << "\n";
    }
    if (o.prune > 0) Prune(remote, o, version, changing, result);
    return result;
  }

  auto names = [](const std::vector<const LocalFile*>& list) {
    std::vector<std::string> out;
    for (const LocalFile* f : list) out.push_back(f->rel);
    return out;
  };
  // Sent again whole: rclone never replaces a file in place.
  for (const LocalFile* f : unfinished) remote.Delete(rel + "/" + f->rel);
  std::int64_t metaBytes = 0;
  for (const LocalFile* f : meta) metaBytes += f->size;
  if (o.progress) {
    o.progress->SetTotals(
        static_cast<std::int64_t>(packed.size() + meta.size()),
        packedBytes + metaBytes);
  }
  remote.Upload(folder, rel, names(packed), kImmutableCacheControl,
                [&](std::int64_t bytes, std::int64_t sent) {
                  if (o.progress) o.progress->SetDone(sent, bytes);
                });
  // Nothing names them before every one is there whole.
  const RemoteFiles after = ListVersion(remote, rel);
  for (const LocalFile* f : packed) {
    const auto it = after.find(f->rel);
    if (it != after.end() && it->second.md5.empty()) {
      throw EPublishError(remote.shown() +
                          " gives no MD5 digests, which push needs to check "
                          "what it sent; nothing published");
    }
    if (it == after.end() || it->second.size != f->size ||
        it->second.md5 != f->md5) {
      throw EPublishError(remote.shown() + " " + rel + "/" + f->rel +
                          " is not there whole after sending; nothing "
                          "published (run push again)");
    }
  }
  result.filesSent += static_cast<std::int64_t>(packed.size());
  result.bytesSent += packedBytes;
  if (report && !packed.empty()) {
    *report << "Sent " << packed.size() << " packed files ("
            << SizeToStr(packedBytes) << ") and found every one there\n";
  }
  // The patch list, then the file list: an updater that reads the list
  // finds the patches it names.
  std::vector<const LocalFile*> patchMeta;
  std::vector<const LocalFile*> listMeta;
  for (const LocalFile* f : meta)
    (IsPatchMeta(*f) ? patchMeta : listMeta).push_back(f);
  std::int64_t sentFiles = static_cast<std::int64_t>(packed.size());
  std::int64_t sentBytes = packedBytes;
  for (const auto& [group, what] : {std::pair{&patchMeta, "the patch list"},
                                    std::pair{&listMeta, "the list"}}) {
    if (group->empty()) continue;
    remote.Upload(folder, rel, names(*group), kNoStoreCacheControl,
                  [&](std::int64_t bytes, std::int64_t sent) {
                    if (o.progress) {
                      o.progress->SetDone(sentFiles + sent, sentBytes + bytes);
                    }
                  });
    for (const LocalFile* f : *group) {
      const std::optional<RemoteEntry> e = remote.Stat(rel + "/" + f->rel);
      if (!e || e->size != f->size) {
        throw EPublishError(remote.shown() + " " + rel + "/" + f->rel +
                            " is not there whole after sending; getversion "
                            "left as it was (run push again)");
      }
      ++sentFiles;
      sentBytes += f->size;
    }
    result.filesSent += static_cast<std::int64_t>(group->size());
    if (report) {
      *report << "Sent " << what
              << (group->size() > 1 ? " and its signature" : "") << "\n";
    }
  }
  result.bytesSent += metaBytes;
  if (changing) {
    remote.Write(kVersionFileName, VersionAnswer(version),
                 kNoStoreCacheControl);
    result.versionChanged = true;
    ++result.filesSent;
  }
  if (report) {
    *report << "getversion on " << remote.shown()
            << (changing ? " now answers " : " already answered ")
            << VersionAnswer(version) << "\n";
  }
  if (o.prune > 0) Prune(remote, o, version, false, result);
  return result;
}

}  // namespace vellumtide::publish
