/*
 * Checks a version's patch list from the outside in: signature, parse, stated version, signed
 * names, then the patches one by one. Later steps rely on earlier ones, and the first fault ends
 * the run with an exception. A patch that can be applied passes when its own file, the content it
 * starts from and the content it makes all match what the lists state. One whose earlier version
 * is gone is counted, not treated as a fault.
 */
#include "tools/publish/patch/verify_patches.h"

#include <map>
#include <optional>
#include <string>

#include "codec/patch_codec.h"
#include "format/update_format.h"
#include "listing/patch_list.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/patch/patch_maker.h"
#include "tools/publish/site/packed_content.h"
#include "tools/publish/site/site_file.h"
#include "tools/publish/site/site_layout.h"
#include "trust/sha256.h"
#include "trust/signature_file.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

namespace {

using ListedFiles = std::map<std::string, FileListEntry>;

ListedFiles ByName(std::vector<FileListEntry> entries) {
  ListedFiles byName;
  for (FileListEntry& e : entries) {
    // The key is a copy because e is moved from in the same call. The first of two equal names
    // wins.
    std::string name = e.name;
    byName.emplace(std::move(name), std::move(e));
  }
  return byName;
}

// An earlier version's list; nullopt when SITE no longer holds it.
std::optional<ListedFiles> EarlierList(const fs::path& site,
                                       std::int32_t version) {
  const std::optional<std::string> text =
      ReadSiteFile(VersionFolder(site, version) / kFileListName, kMaxListBytes);
  if (!text) return std::nullopt;
  // A list that is there but does not read is a fault, unlike one that is gone.
  try {
    return ByName(ReadFileList(*text));
  } catch (const EPublishError& e) {
    throw EPublishError("the file list of version " + std::to_string(version) +
                        ": " + e.what());
  }
}

std::string Sha256Of(const std::string& bytes) {
  return Sha256Hex(Sha256(bytes.data(), bytes.size()));
}

// Checks one patch; false when its earlier version is gone.
bool CheckPatch(const fs::path& site, const fs::path& folder,
                const PatchEntry& p, const ListedFiles& listed,
                const SignedFileDigests& signedFiles,
                std::map<std::int32_t, std::optional<ListedFiles>>& earlier) {
  const std::string name =
      p.name + kPatchNameInfix + std::to_string(p.fromVersion);
  auto fault = [&](const std::string& why) {
    return EPublishError("patch " + name + ": " + why);
  };
  const auto entry = listed.find(p.name);
  if (entry == listed.end()) throw fault("the file list has no " + p.name);
  // Tested early, as resultSize later sets the size of the buffer the patch is applied into.
  if (entry->second.size != p.resultSize) {
    throw fault("it makes " + std::to_string(p.resultSize) +
                " bytes, the file list states " +
                std::to_string(entry->second.size));
  }
  // The listed size is also the read limit. A missing file becomes an empty string and goes on to
  // the size test below.
  const std::string patch =
      ReadSiteFile(folder / PatchFileRelativePath(p.name, p.fromVersion),
                   static_cast<std::size_t>(p.patchSize))
          .value_or(std::string());
  if (static_cast<std::int64_t>(patch.size()) != p.patchSize) {
    throw fault("the patch file has " + std::to_string(patch.size()) +
                " bytes, the patch list states " + std::to_string(p.patchSize));
  }
  if (Sha256Of(patch) != p.patchSha256) {
    throw fault("the patch file's SHA-256 is not the listed one");
  }

  // One lookup per version: a missing list is stored as nullopt too, so further patches from that
  // version do not go back to the disk.
  auto it = earlier.find(p.fromVersion);
  if (it == earlier.end()) {
    it = earlier.emplace(p.fromVersion, EarlierList(site, p.fromVersion)).first;
  }
  // Stands after the size and digest tests, so a patch that cannot be applied has still passed
  // those.
  if (!it->second) return false;
  const auto old = it->second->find(p.name);
  if (old == it->second->end()) {
    throw fault("version " + std::to_string(p.fromVersion) + " lists no " +
                p.name);
  }
  std::string source;
  try {
    source = ReadListedContent(VersionFolder(site, p.fromVersion), old->second);
  } catch (const EPublishError& e) {
    throw fault(std::string("its source in version ") +
                std::to_string(p.fromVersion) + ": " + e.what());
  }
  // The earlier file has been read against its own version's list; this ties it to the content the
  // patch was made from.
  if (static_cast<std::int64_t>(source.size()) != p.sourceSize ||
      PatchSourceMd5(source) != p.sourceMd5 ||
      Sha256Of(source) != p.sourceSha256) {
    throw fault("version " + std::to_string(p.fromVersion) + "'s " + p.name +
                " is not the source the patch list states");
  }
  std::string result(static_cast<std::size_t>(p.resultSize), '\0');
  // An empty answer means the patch applied; otherwise it is the reason.
  if (const std::string why =
          ApplyPatch(source, patch, result.data(), result.size());
      !why.empty()) {
    throw fault("does not apply: " + why);
  }
  if (Sha256Of(result) != p.resultSha256) {
    throw fault("makes other content than the patch list states");
  }
  // A patch list can agree with itself and still not fit this version, so the result is also held
  // against the file list's hash and the signed digests.
  if (ListHash(result.data(), result.size()) != entry->second.hash ||
      !SignedContentRefusal(signedFiles, p.name, result.data(), result.size())
           .empty()) {
    throw fault("makes other content than the file list states");
  }
  return true;
}

}  // namespace

VerifiedPatches VerifyPatchList(const fs::path& site, std::int32_t version,
                                const Ed25519PublicKey& key, std::int64_t now,
                                const std::vector<FileListEntry>& entries,
                                const SignedFileDigests& signedFiles) {
  const fs::path folder = VersionFolder(site, version);
  const std::optional<std::string> text =
      ReadSiteFile(folder / kPatchListName, kMaxPatchListBytes);
  const std::optional<std::string> signature =
      ReadSiteFile(folder / kPatchSignatureName, kMaxSignatureFileSize);
  if (!text) {
    // A signature without a list is a fault; with neither, the version has no patches and the
    // counts stay 0.
    if (signature) {
      throw EPublishError(std::string(kPatchSignatureName) + " without " +
                          kPatchListName);
    }
    return {};
  }
  const SignedListCheck check =
      VerifySignedList(signature.value_or(""), key, *text, version, now,
                       SignatureKind::kPatchList);
  if (!check.ok()) {
    throw EPublishError(std::string(kPatchListName) + ": " + check.reason);
  }
  const PatchListParse parse = ParsePatchList(*text);
  if (!parse.list) {
    throw EPublishError(std::string(kPatchListName) + ": " + parse.error);
  }
  // The list states a version of its own, compared here apart from the one given to the signature
  // check.
  if (parse.list->version != version) {
    throw EPublishError(std::string(kPatchListName) + " is for version " +
                        std::to_string(parse.list->version));
  }
  // Comes after check.ok(), since the signature and its parsed file are used directly. The
  // expected entries are rebuilt from the text, with no expiry because only files are compared.
  if (ParseSignatureFile(*signature).file->list.files !=
      PatchSignedList(*text, version, std::nullopt).files) {
    throw EPublishError(std::string(kPatchSignatureName) +
                        " does not name the listed patches in list order");
  }
  const ListedFiles listed = ByName(entries);
  std::map<std::int32_t, std::optional<ListedFiles>> earlier;
  VerifiedPatches verified;
  for (const PatchEntry& p : parse.list->patches) {
    // Counted before the check, so unapplied is a part of count: 10 patches, 3 of them from a
    // removed version, give 10 and 3.
    ++verified.count;
    if (!CheckPatch(site, folder, p, listed, signedFiles, earlier))
      ++verified.unapplied;
  }
  return verified;
}

}  // namespace vellumtide::publish
