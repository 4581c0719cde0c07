#include "tools/publish/push/push_site.h"

#include <fcntl.h>

#include <algorithm>
#include <map>

#include "lib/str_helpers.h"
#include "lib/unique_fd.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/push/local_version.h"
#include "tools/publish/push/rclone_remote.h"
#include "tools/publish/push/version_prune.h"
#include "tools/publish/site/site_file.h"
#include "tools/publish/site/site_layout.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxVersionAnswer = 64;

using RemoteFiles = std::map<std::string, RemoteEntry>;
using FileRefs = std::vector<const LocalFile*>;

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

std::vector<std::string> Names(const FileRefs& list) {
  std::vector<std::string> out;
  for (const LocalFile* f : list) out.push_back(f->rel);
  return out;
}

std::int64_t Bytes(const FileRefs& list) {
  std::int64_t bytes = 0;
  for (const LocalFile* f : list) bytes += f->size;
  return bytes;
}

// One push, step by step: what SITE holds, what the remote holds, what is
// missing, then the sending in the order that never shows a half version.
class SitePush {
 public:
  explicit SitePush(const PushOptions& o)
      : o_(o), remote_(o.remote, o.rclone) {}

  PushResult Run() {
    ReadSite();
    ReadRemoteVersion();
    SortFiles();
    Announce();
    if (o_.dryRun) {
      ListWhatWouldGo();
      if (o_.prune > 0)
        PruneVersions(remote_, o_, version_, changing_, result_);
      return result_;
    }
    SendPacked();
    SendLists();
    WriteVersion();
    if (o_.prune > 0) PruneVersions(remote_, o_, version_, false, result_);
    return result_;
  }

 private:
  void ReadSite() {
    if (o_.version) {
      version_ = *o_.version;
    } else {
      const std::optional<std::string> answer =
          ReadSiteFile(o_.site / kVersionFileName, kMaxVersionAnswer);
      version_ = answer ? AnsweredVersion(*answer) : 0;
      if (version_ == 0) {
        throw EPublishError((o_.site / kVersionFileName).string() +
                            " names no version; give --version");
      }
    }
    result_.version = version_;
    // Absolute, so that rclone never takes the path for one of its options.
    folder_ = VersionFolder(fs::absolute(o_.site), version_);
    files_ = LocalFiles(folder_, version_);
    rel_ = std::string(kUpdateFolderName) + "/" + std::to_string(version_);
  }

  void ReadRemoteVersion() {
    // Listed before it is read: backends differ in how they say that a file
    // to read is missing, not in how they list.
    const std::vector<RemoteEntry> top =
        remote_.List("", false, false).value_or(std::vector<RemoteEntry>());
    const bool answers = std::any_of(
        top.begin(), top.end(),
        [](const RemoteEntry& e) { return e.path == kVersionFileName; });
    if (const std::optional<std::string> answer =
            answers ? remote_.Read(kVersionFileName, kMaxVersionAnswer)
                    : std::nullopt) {
      remoteVersion_ = AnsweredVersion(*answer);
      if (remoteVersion_ == 0) {
        throw EPublishError(remote_.shown() +
                            " getversion names no version; nothing sent");
      }
    }
    if (remoteVersion_ > version_) {
      throw EPublishError(remote_.shown() + " already answers version " +
                          std::to_string(remoteVersion_) + "; version " +
                          std::to_string(version_) +
                          " is not above it (nothing sent)");
    }
    changing_ = remoteVersion_ != version_;
  }

  // Whether the remote holds f. A file that is the start of f where the
  // version's list is not there yet is what a push stopped mid-file leaves
  // (SFTP and folders are written in place); anything else that differs
  // raises.
  Held Holds(const RemoteFiles& held, const LocalFile& f) const {
    const auto it = held.find(f.rel);
    if (it == held.end()) return Held::kNo;
    const std::string where = remote_.shown() + " " + rel_ + "/" + f.rel;
    if (it->second.size < f.size && held.count(kFileListName) == 0) {
      const std::optional<std::string> start = remote_.Read(
          rel_ + "/" + f.rel, static_cast<std::size_t>(it->second.size));
      if (start && StartsWith(folder_ / f.rel, *start)) {
        return Held::kUnfinished;
      }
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

  void SortFiles() {
    const RemoteFiles held = ListVersion(remote_, rel_);
    for (const LocalFile& f : files_) {
      const Held h = Holds(held, f);
      if (h == Held::kSame) {
        ++result_.filesPresent;
        continue;
      }
      if (h == Held::kUnfinished) unfinished_.push_back(&f);
      (IsMeta(f) ? meta_ : packed_).push_back(&f);
    }
    packedBytes_ = Bytes(packed_);
  }

  void Announce() const {
    if (!o_.report) return;
    const auto count =
        std::count_if(files_.begin(), files_.end(),
                      [](const LocalFile& f) { return !IsMeta(f); });
    *o_.report << (o_.dryRun ? "Would push" : "Pushing") << " version "
               << version_ << " to " << remote_.shown() << ": "
               << packed_.size() << " of " << count << " packed files to send ("
               << SizeToStr(packedBytes_) << "), " << result_.filesPresent
               << " files already there\n";
  }

  void ListWhatWouldGo() const {
    if (!o_.report) return;
    for (const FileRefs* group : {&packed_, &meta_}) {
      for (const LocalFile* f : *group)
        *o_.report << "  " << rel_ << "/" << f->rel << "\n";
    }
    if (changing_) *o_.report << "  " << kVersionFileName << "\n";
  }

  void SendPacked() {
    // Sent again whole: rclone never replaces a file in place.
    for (const LocalFile* f : unfinished_) remote_.Delete(rel_ + "/" + f->rel);
    if (o_.progress) {
      o_.progress->SetTotals(
          static_cast<std::int64_t>(packed_.size() + meta_.size()),
          packedBytes_ + Bytes(meta_));
    }
    remote_.Upload(folder_, rel_, Names(packed_), kImmutableCacheControl,
                   [&](std::int64_t bytes, std::int64_t sent) {
                     if (o_.progress) o_.progress->SetDone(sent, bytes);
                   });
    CheckPacked();
    result_.filesSent += static_cast<std::int64_t>(packed_.size());
    result_.bytesSent += packedBytes_;
    if (o_.report && !packed_.empty()) {
      *o_.report << "Sent " << packed_.size() << " packed files ("
                 << SizeToStr(packedBytes_) << ") and found every one there\n";
    }
  }

  // Nothing names them before every one is there whole.
  void CheckPacked() const {
    const RemoteFiles after = ListVersion(remote_, rel_);
    for (const LocalFile* f : packed_) {
      const auto it = after.find(f->rel);
      if (it != after.end() && it->second.md5.empty()) {
        throw EPublishError(remote_.shown() +
                            " gives no MD5 digests, which push needs to check "
                            "what it sent; nothing published");
      }
      if (it == after.end() || it->second.size != f->size ||
          it->second.md5 != f->md5) {
        throw EPublishError(remote_.shown() + " " + rel_ + "/" + f->rel +
                            " is not there whole after sending; nothing "
                            "published (run push again)");
      }
    }
  }

  // The patch list, then the file list: an updater that reads the list
  // finds the patches it names.
  void SendLists() {
    FileRefs patchMeta;
    FileRefs listMeta;
    for (const LocalFile* f : meta_)
      (IsPatchMeta(*f) ? patchMeta : listMeta).push_back(f);
    std::int64_t sentFiles = static_cast<std::int64_t>(packed_.size());
    std::int64_t sentBytes = packedBytes_;
    for (const auto& [group, what] : {std::pair{&patchMeta, "the patch list"},
                                      std::pair{&listMeta, "the list"}}) {
      if (group->empty()) continue;
      remote_.Upload(folder_, rel_, Names(*group), kNoStoreCacheControl,
                     [&](std::int64_t bytes, std::int64_t sent) {
                       if (o_.progress) {
                         o_.progress->SetDone(sentFiles + sent,
                                              sentBytes + bytes);
                       }
                     });
      for (const LocalFile* f : *group) {
        const std::optional<RemoteEntry> e = remote_.Stat(rel_ + "/" + f->rel);
        if (!e || e->size != f->size) {
          throw EPublishError(remote_.shown() + " " + rel_ + "/" + f->rel +
                              " is not there whole after sending; getversion "
                              "left as it was (run push again)");
        }
        ++sentFiles;
        sentBytes += f->size;
      }
      result_.filesSent += static_cast<std::int64_t>(group->size());
      if (o_.report) {
        *o_.report << "Sent " << what
                   << (group->size() > 1 ? " and its signature" : "") << "\n";
      }
    }
    result_.bytesSent += Bytes(meta_);
  }

  void WriteVersion() {
    if (changing_) {
      remote_.Write(kVersionFileName, VersionAnswer(version_),
                    kNoStoreCacheControl);
      result_.versionChanged = true;
      ++result_.filesSent;
    }
    if (o_.report) {
      *o_.report << "getversion on " << remote_.shown()
                 << (changing_ ? " now answers " : " already answered ")
                 << VersionAnswer(version_) << "\n";
    }
  }

  const PushOptions& o_;
  const RcloneRemote remote_;
  PushResult result_;
  std::int32_t version_ = 0;
  fs::path folder_;  // SITE's folder of the version, absolute
  std::string rel_;  // the same on the remote
  std::vector<LocalFile> files_;
  std::int32_t remoteVersion_ = 0;
  bool changing_ = false;  // getversion names another version
  FileRefs packed_;        // packed files and patches to send
  FileRefs meta_;          // lists and signatures to send
  FileRefs unfinished_;    // what a stopped push left, sent again
  std::int64_t packedBytes_ = 0;
};

}  // namespace

PushResult PushSite(const PushOptions& o) { return SitePush(o).Run(); }

}  // namespace vellumtide::publish
