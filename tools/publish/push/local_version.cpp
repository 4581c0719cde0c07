/*
 * Turns a version folder of the site into the list of files that a push sends, with sizes and MD5
 * digests to hold against the remote's. LocalFiles reads the file list and, if present, the patch
 * list, checks each file they name against its stated size, adds the lists and signatures last,
 * and digests everything at the end. The IsMeta tests then let the caller split that one vector
 * into content and the files that name it. AnsweredVersion stands apart and parses a getversion
 * body, whether the site's or the remote's.
 */
#include "tools/publish/push/local_version.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>

#include "codec/md5_digest.h"
#include "lib/unique_fd.h"
#include "listing/patch_list.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/site/file_list.h"
#include "tools/publish/site/site_file.h"
#include "tools/publish/site/site_layout.h"
#include "trust/signature_file.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

namespace {

// Lower case matters: push compares this digest with the remote's as plain strings.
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
    // A short read marks the end of the file. One of exactly 1 MiB fills the buffer once, then
    // ends on a second read of 0 bytes.
    if (done < buffer.size()) break;
  }
  std::string hex = md5.FinishHex();
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return hex;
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

}  // namespace

std::int32_t AnsweredVersion(const std::string& answer) {
  std::int64_t number = 0;
  const char* end = answer.data() + answer.size();
  const auto [ptr, ec] = std::from_chars(answer.data(), end, number);
  // The number must be followed directly by ";", so "12;" gives 12 while "12", ";" and "0;" give
  // 0. What comes after the ";" is ignored. Parsing into 64 bits lets a number above INT32_MAX be
  // seen and turned down before the cast.
  if (ec != std::errc() || ptr == answer.data() || ptr == end || *ptr != ';' ||
      number <= 0 || number > INT32_MAX) {
    return 0;
  }
  return static_cast<std::int32_t>(number);
}

std::vector<LocalFile> LocalFiles(const fs::path& folder,
                                  std::int32_t version) {
  const std::optional<std::string> list =
      ReadSiteFile(folder / kFileListName, kMaxListBytes);
  if (!list) {
    // Two levels up from SITE/update/<version> is SITE, which is what the message names.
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
    // The path takes fromVersion as well as the name, because one file can have patches from
    // several older versions.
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
    // A file that is not there is passed over without an error, so a version without patches or
    // signatures still yields its list.
    if (!ec) files.push_back({name, static_cast<std::int64_t>(size), {}});
  }
  // Digests come last, so a missing file or a wrong size raises before any content is read.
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

}  // namespace vellumtide::publish
