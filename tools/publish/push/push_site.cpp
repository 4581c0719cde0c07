#include "tools/publish/push/push_site.h"

#include <fcntl.h>

#include <algorithm>
#include <map>

#include "lib/str_helpers.h"
#include "lib/unique_fd.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/push/local_version.h"
#include "tools/publish/push/push_lock.h"
#include "tools/publish/push/rclone_remote.h"
#include "tools/publish/push/version_prune.h"
#include "tools/publish/sign/root_site.h"
#include "tools/publish/sign/verify_version.h"
#include "tools/publish/site/file_list.h"
#include "tools/publish/site/packed_content.h"
#include "tools/publish/site/site_file.h"
#include "tools/publish/site/site_layout.h"
#include "trust/root_file.h"
#include "trust/sha256.h"
#include "trust/signature_file.h"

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

// kRenewed: a signature that the site's replaces (see Renews).
enum class Held { kNo, kSame, kUnfinished, kRenewed };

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
    VerifySite();
    if (!o_.dryRun) lock_.emplace(remote_, o_.force, o_.now, o_.report);
    ReadRemoteVersion();
    SortFiles();
    SortRoots();
    Announce();
    if (o_.dryRun) {
      ListWhatWouldGo();
      if (o_.prune > 0)
        PruneVersions(remote_, o_, version_, changing_, result_);
      return result_;
    }
    SendPacked();
    SendLists();
    SendRoots();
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

  // Every packed file unpacks to what the list (and with a signature file,
  // the signature) states: a damaged file in SITE, such as an earlier
  // version's packed file that pack linked, never leaves this machine.
  void VerifySite() const {
    const std::optional<std::string> signature =
        ReadSiteFile(folder_ / kSignatureFileName, kMaxSignatureFileSize);
    try {
      const SignatureFileParse parse =
          ParseSignatureFile(signature.value_or(""));
      if (signature && parse.file) {
        VerifyPublishedVersion(fs::absolute(o_.site), version_, parse.file->key,
                               o_.now);
      } else if (signature) {
        throw EPublishError(folder_.string() + "/" + kSignatureFileName + ": " +
                            parse.error);
      } else {
        const std::string list =
            ReadSiteFile(folder_ / kFileListName, kMaxListBytes).value_or("");
        for (const FileListEntry& e : ReadFileList(list)) {
          ReadListedContent(folder_, e);
        }
      }
    } catch (const EPublishError& e) {
      throw EPublishError("version " + std::to_string(version_) + " in " +
                          o_.site.string() + " does not verify: " + e.what() +
                          " (nothing sent)");
    }
  }

  // The version the remote's getversion names; 0 when it has none.
  std::int32_t RemoteAnswer(const char* nothing) const {
    // Listed before it is read: backends differ in how they say that a file
    // to read is missing, not in how they list.
    const std::vector<RemoteEntry> top =
        remote_.List("", false, false).value_or(std::vector<RemoteEntry>());
    const bool answers = std::any_of(
        top.begin(), top.end(),
        [](const RemoteEntry& e) { return e.path == kVersionFileName; });
    const std::optional<std::string> answer =
        answers ? remote_.Read(kVersionFileName, kMaxVersionAnswer)
                : std::nullopt;
    if (!answer) return 0;
    const std::int32_t version = AnsweredVersion(*answer);
    if (version == 0) {
      throw EPublishError(remote_.shown() + " getversion names no version; " +
                          nothing);
    }
    return version;
  }

  void ReadRemoteVersion() {
    remoteVersion_ = RemoteAnswer("nothing sent");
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
    // A list or signature cut short likewise, while getversion does not
    // name the version: no updater has been sent to it.
    const bool unnamed = held.count(kFileListName) == 0 ||
                         (IsMeta(f) && remoteVersion_ != version_);
    if (it->second.size < f.size && unnamed) {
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
      if (Renews(held, f, it->second)) return Held::kRenewed;
      throw EPublishError(where +
                          " holds other content than the site's; a published "
                          "name never changes (nothing sent)");
    }
    return Held::kSame;
  }

  // Whether the site's signature f replaces the remote's (remote): a renewed
  // signature (resign) for list bytes that the remote holds as the site
  // does, which verifies for them and this version under the key that the
  // remote's signature names.
  bool Renews(const RemoteFiles& held, const LocalFile& f,
              const RemoteEntry& remote) const {
    const bool isList = f.rel == kSignatureFileName;
    if (!isList && f.rel != kPatchSignatureName) return false;
    const char* listName = isList ? kFileListName : kPatchListName;
    const auto local =
        std::find_if(files_.begin(), files_.end(),
                     [&](const LocalFile& l) { return l.rel == listName; });
    const auto there = held.find(listName);
    if (local == files_.end() || there == held.end() ||
        there->second.size != local->size || there->second.md5 != local->md5 ||
        remote.size > static_cast<std::int64_t>(kMaxSignatureFileSize)) {
      return false;
    }
    const std::optional<std::string> list =
        ReadSiteFile(folder_ / listName, kMaxListBytes);
    const std::optional<std::string> text =
        ReadSiteFile(folder_ / f.rel, kMaxSignatureFileSize);
    const std::optional<std::string> old =
        remote_.Read(rel_ + "/" + f.rel, kMaxSignatureFileSize);
    if (!list || !text || !old) return false;
    const SignatureFileParse renewed = ParseSignatureFile(*text);
    const SignatureFileParse was = ParseSignatureFile(*old);
    return renewed.file && was.file && renewed.file->key == was.file->key &&
           SignatureHolds(*renewed.file, *text, renewed.file->key) &&
           renewed.file->list.version == version_ &&
           renewed.file->list.listSha256 == Sha256(list->data(), list->size());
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
      if (h == Held::kRenewed) {
        renewed_.push_back(&f);
        continue;
      }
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
    for (const FileRefs* group : {&packed_, &meta_, &renewed_}) {
      for (const LocalFile* f : *group)
        *o_.report << "  " << rel_ << "/" << f->rel << "\n";
    }
    for (const std::size_t i : rootsToSend_) {
      *o_.report << "  " << kRootFolderName << "/" << (i + 1) << "\n";
    }
    if (changing_) *o_.report << "  " << kVersionFileName << "\n";
  }

  // The site's chain of roots against the remote's: a root the remote holds
  // must be the site's byte for byte, and the remote may hold none the site
  // lacks; a published root never changes and the chain never goes back.
  void SortRoots() {
    roots_ = ReadSiteRoots(fs::absolute(o_.site));
    const std::vector<RemoteEntry> held =
        remote_.List(kRootFolderName, false, false)
            .value_or(std::vector<RemoteEntry>());
    for (const RemoteEntry& e : held) {
      const std::int32_t n = StrToIntDef(e.path, 0);
      if (n < 1 || static_cast<std::size_t>(n) > roots_.size()) {
        throw EPublishError(remote_.shown() + " " + kRootFolderName + "/" +
                            e.path +
                            " is not in the site's chain of roots; the chain "
                            "never goes back (nothing sent)");
      }
    }
    for (std::size_t i = 0; i < roots_.size(); ++i) {
      const std::string rel =
          std::string(kRootFolderName) + "/" + std::to_string(i + 1);
      const bool there =
          std::any_of(held.begin(), held.end(), [&](const RemoteEntry& e) {
            return e.path == std::to_string(i + 1);
          });
      if (!there) {
        rootsToSend_.push_back(i);
        continue;
      }
      if (remote_.Read(rel, kMaxRootFileSize + 1) != roots_[i]) {
        throw EPublishError(remote_.shown() + " " + rel +
                            " holds other content than the site's; a "
                            "published root never changes (nothing sent)");
      }
    }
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
    SendRenewed();
  }

  // In place, each in one write: the list it signs stays signed throughout.
  void SendRenewed() {
    for (const LocalFile* f : renewed_) {
      const std::optional<std::string> text =
          ReadSiteFile(folder_ / f->rel, kMaxSignatureFileSize);
      if (!text) {
        throw EPublishError((folder_ / f->rel).string() + " is missing");
      }
      remote_.Write(rel_ + "/" + f->rel, *text, kNoStoreCacheControl);
      ++result_.filesSent;
      result_.bytesSent += f->size;
      if (o_.report) {
        *o_.report << "Replaced " << rel_ << "/" << f->rel
                   << " with its renewed signature\n";
      }
    }
  }

  // Before getversion: a version signed with a key only a new root names
  // is never announced before that root.
  void SendRoots() {
    for (const std::size_t i : rootsToSend_) {
      const std::string rel =
          std::string(kRootFolderName) + "/" + std::to_string(i + 1);
      remote_.Write(rel, roots_[i], kImmutableCacheControl);
      const std::optional<RemoteEntry> e = remote_.Stat(rel);
      if (!e || e->size != static_cast<std::int64_t>(roots_[i].size())) {
        throw EPublishError(remote_.shown() + " " + rel +
                            " is not there whole after sending; getversion "
                            "left as it was (run push again)");
      }
      ++result_.filesSent;
      result_.bytesSent += static_cast<std::int64_t>(roots_[i].size());
      if (o_.report) *o_.report << "Sent " << rel << "\n";
    }
  }

  void WriteVersion() {
    // Looked at again: another push may have moved it on meanwhile, and a
    // remote must never go back to an older version.
    const std::int32_t now = RemoteAnswer("getversion left as it was");
    if (now > version_) {
      throw EPublishError(remote_.shown() + " now answers version " +
                          std::to_string(now) +
                          ", which another push sent meanwhile; version " +
                          std::to_string(version_) +
                          " is not above it (getversion left as it was)");
    }
    changing_ = now != version_;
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
  std::optional<PushLock> lock_;  // held while anything is sent
  PushResult result_;
  std::int32_t version_ = 0;
  fs::path folder_;  // SITE's folder of the version, absolute
  std::string rel_;  // the same on the remote
  std::vector<LocalFile> files_;
  std::int32_t remoteVersion_ = 0;
  bool changing_ = false;           // getversion names another version
  FileRefs packed_;                 // packed files and patches to send
  FileRefs meta_;                   // lists and signatures to send
  FileRefs unfinished_;             // what a stopped push left, sent again
  FileRefs renewed_;                // signatures the site has renewed
  std::vector<std::string> roots_;  // the site's chain, root/1 first
  std::vector<std::size_t> rootsToSend_;  // indexes of roots_ the remote lacks
  std::int64_t packedBytes_ = 0;
};

}  // namespace

PushResult PushSite(const PushOptions& o) { return SitePush(o).Run(); }

}  // namespace vellumtide::publish
