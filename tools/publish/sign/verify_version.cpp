/*
 * Checks one published version, starting with its signature. The signature file and the file list
 * are read first and judged together; no packed file is opened until that judgement is good. Then
 * the list's entries are matched with the signed names, each packed file is unpacked and compared
 * with both the list and its signed digest, and the patch list comes last. The first fault ends
 * the run as an exception, so a returned VerifiedVersion means that no step refused.
 */
#include "tools/publish/sign/verify_version.h"

#include <algorithm>
#include <string>

#include "format/update_format.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/site/file_list.h"
#include "tools/publish/site/packed_content.h"
#include "tools/publish/site/site_file.h"
#include "tools/publish/site/site_layout.h"
#include "trust/signature_file.h"
#include "trust/signed_list_check.h"

namespace fs = std::filesystem;

namespace vellumtide::publish {

namespace {

// The file's bytes, read-only; "" when it is missing, so that a missing
// signature file reads as such.
std::string ReadIfPresent(const fs::path& file, std::size_t maxSize) {
  return ReadSiteFile(file, maxSize).value_or(std::string());
}

}  // namespace

VerifiedVersion VerifyPublishedVersion(const fs::path& site,
                                       std::int32_t version,
                                       const Ed25519PublicKey& key,
                                       std::int64_t now) {
  const fs::path folder = VersionFolder(site, version);
  // With an error code, is_directory answers false instead of throwing, so a folder that cannot be
  // examined gets the same message as a missing one.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    throw EPublishError("version " + std::to_string(version) +
                        " is not published in " + site.string());
  }
  const std::string list = ReadIfPresent(folder / kFileListName, kMaxListBytes);
  const std::string signature =
      ReadIfPresent(folder / kSignatureFileName, kMaxSignatureFileSize);
  const SignedListCheck check =
      VerifySignedList(signature, key, list, version, now);
  if (!check.ok()) throw EPublishError(check.reason);
  // Only now, with the signature good, is anything in it worth reading.
  const SignatureFile signedFile = *ParseSignatureFile(signature).file;

  const std::vector<FileListEntry> entries = ReadFileList(list);
  // Equal counts are what let the loop below index the signed files with i.
  if (entries.size() != signedFile.list.files.size()) {
    throw EPublishError("the list has " + std::to_string(entries.size()) +
                        " entries, the signature " +
                        std::to_string(signedFile.list.files.size()));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FileListEntry& e = entries[i];
    // Compared by position, so the same names in another order are refused too.
    if (e.name != signedFile.list.files[i].name) {
      throw EPublishError("list entry " + std::to_string(i + 1) + " is " +
                          e.name + ", the signature names " +
                          signedFile.list.files[i].name);
    }
    const std::string content = ReadListedContent(folder, e);
    const std::string why = SignedContentRefusal(
        check.files, e.name, content.data(), content.size());
    if (!why.empty()) throw EPublishError(why);
  }
  return {entries.size(), signedFile.list.expires,
          VerifyPatchList(site, version, key, now, entries, check.files)};
}

}  // namespace vellumtide::publish
