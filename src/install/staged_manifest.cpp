/*
 * Decides which staged files an install may take and checks their content while they are copied.
 * The constructor does all the reading: the list first, then, with a key or a root, the signature,
 * which either leads to a refusal or trims the list to the entries it covers. After that the
 * manifest no longer changes, so Find answers from the finished map and CheckFor makes the check
 * that the copied bytes pass through. A refusal is kept as text, and a non-empty text is itself
 * the refused state.
 */
#include "install/staged_manifest.h"

#include <utility>

#include "codec/md5_digest.h"
#include "format/update_format.h"
#include "lib/platform_lib.h"
#include "lib/str_helpers.h"
#include "listing/game_folder_file.h"
#include "listing/installed_version.h"
#include "listing/list_entries.h"
#include "trust/ed25519.h"
#include "trust/signature_file.h"
#include "trust/signed_list_check.h"
#include "trust/trust_error.h"

namespace vellumtide {

// One of the two is engaged, chosen in the constructor; Add and Accepts test sha256 to learn
// which.
struct TListedContentCheck::Digests {
  std::optional<Sha256Stream> sha256;
  std::optional<Md5Stream> md5;
};

// The listing is held by reference, so it must outlive the check.
TListedContentCheck::TListedContentCheck(const TStagedListing& listing)
    : listing_(listing), digests_(std::make_unique<Digests>()) {
  if (listing.sha256) {
    digests_->sha256.emplace();
  } else {
    digests_->md5.emplace();
  }
}

// Defined here because destroying the unique_ptr needs the complete Digests type, which the header
// only declares.
TListedContentCheck::~TListedContentCheck() = default;

bool TListedContentCheck::Add(const char* data, std::size_t size) {
  // Counted in 64 bits, before hashing: with 10 bytes listed, chunks of 4 and 6 pass, while 4 and
  // 7 make 11 and the second chunk is refused unhashed.
  seen_ += static_cast<std::int64_t>(size);
  // Nothing beyond the listed size reaches the game's disk.
  if (seen_ > listing_.size) {
    refusal_ = "it is larger than the listed " + std::to_string(listing_.size) +
               " bytes";
    return false;
  }
  if (digests_->sha256) {
    digests_->sha256->Add(data, size);
  } else {
    digests_->md5->Add(data, size);
  }
  return true;
}

bool TListedContentCheck::Accepts() {
  if (seen_ != listing_.size) {
    refusal_ = "it is smaller than the listed " +
               std::to_string(listing_.size) + " bytes";
  } else if (digests_->sha256) {
    if (digests_->sha256->Finish() != *listing_.sha256) {
      refusal_ = "its content differs from the signed one";
    }
  } else if (digests_->md5->FinishHex().substr(0, kListHashLength) !=
             listing_.hash) {
    refusal_ = "its MD5 digest differs from the list's";
  }
  return refusal_.empty();
}

TStagedManifest::TStagedManifest(TStagedFolder& folder,
                                 const std::string& updateKey,
                                 const std::string& updateRoot,
                                 const std::string& gameFolder, std::time_t now)
    : signed_(!updateKey.empty() || !updateRoot.empty()) {
  std::string listText;
  switch (folder.ReadSmallFile(kStagedListName, kMaxListBytes, listText)) {
    case TStagedRead::kRead:
      break;
    case TStagedRead::kMissing:
      // Without a key a list proves nothing that its absence would hide.
      if (signed_) {
        Refuse("the staging folder holds no file list");
      } else {
        unchecked_ = true;
      }
      return;
    case TStagedRead::kRefused:
      Refuse("the staged file list cannot be read");
      return;
  }
  // These entries are provisional when signed_ is set: CheckSignature still drops some, and any
  // refusal clears them all.
  ReadList(listText);
  if (!signed_) return;
  std::string sigText;
  switch (folder.ReadSmallFile(kStagedSignatureName, kMaxSignatureFileSize,
                               sigText)) {
    case TStagedRead::kRead:
      CheckSignature(folder, listText, sigText, updateKey, updateRoot,
                     gameFolder, now);
      break;
    case TStagedRead::kMissing:
      Refuse("the staging folder holds no signature file");
      break;
    case TStagedRead::kRefused:
      Refuse("the staged signature file cannot be read");
      break;
  }
}

void TStagedManifest::ReadList(const std::string& text) {
  // The updater's own reading of a list, so that both see the same entries.
  ForEachListEntry(text,
                   [this](const std::string& name, const StringArr& fields) {
                     TStagedListing listing;
                     listing.hash = fields[1];
                     listing.size = StrToIntDef(fields[3], 0);
                     // Should a name come twice, emplace keeps the first entry and ignores the
                     // later one.
                     listings_.emplace(name, std::move(listing));
                     return true;
                   });
}

std::unique_ptr<RootChain> TStagedManifest::WalkRoots(
    TStagedFolder& folder, const std::string& updateRoot,
    const std::string& gameFolder) {
  std::unique_ptr<RootChain> chain;
  try {
    chain = std::make_unique<RootChain>(updateRoot);
  } catch (const ETrustError& e) {
    Refuse(std::string("the installer's own root does not hold: ") + e.what());
    return nullptr;
  }
  // Bounds the whole chain in one file: the most steps times the largest single root.
  constexpr std::size_t kLimit = kMaxRootSteps * kMaxRootFileSize;
  // The kept roots first, so that staged ones cannot lead below them.
  const TGameFolderRead kept =
      ReadGameFolderFile(gameFolder, kRootChainName, kLimit);
  if (!kept.missing) {
    const std::string path = gameFolder + PathDelim + kRootChainName;
    std::string why = kept.refusal;
    // The chain is offered the content only if reading it gave no refusal; both kinds of failure
    // end in the same message.
    if (why.empty()) why = chain->OfferChain(kept.content);
    if (!why.empty()) {
      Refuse("the kept roots " + path + " are not trusted: " + why);
      return nullptr;
    }
  }
  std::string staged;
  switch (folder.ReadSmallFile(kRootChainName, kLimit, staged)) {
    case TStagedRead::kRead:
      if (std::string why = chain->OfferChain(staged); !why.empty()) {
        Refuse("the staged roots are refused: " + why);
        return nullptr;
      }
      break;
    // Staged roots are optional: without them the chain stays where the built-in and kept roots
    // left it.
    case TStagedRead::kMissing:
      break;
    case TStagedRead::kRefused:
      Refuse("the staged roots cannot be read");
      return nullptr;
  }
  return chain;
}

void TStagedManifest::CheckSignature(TStagedFolder& folder,
                                     const std::string& listText,
                                     const std::string& sigText,
                                     const std::string& updateKey,
                                     const std::string& updateRoot,
                                     const std::string& gameFolder,
                                     std::time_t now) {
  // The version is the signature's own: trusted once the signature holds.
  const SignatureFileParse parsed = ParseSignatureFile(sigText);
  // 0 when the text does not parse; the verification below is given the raw text as well.
  const std::int32_t version = parsed.file ? parsed.file->list.version : 0;
  std::unique_ptr<RootChain> chain;
  SignedListCheck check;
  // A root takes precedence: when both are given, updateKey is not used.
  if (!updateRoot.empty()) {
    chain = WalkRoots(folder, updateRoot, gameFolder);
    if (!chain) return;
    check = VerifySignedListUnderRoot(sigText, *chain, listText, version, now);
  } else {
    const std::optional<Ed25519PublicKey> key = ParsePublicKeyText(updateKey);
    if (!key) {
      Refuse("the installer's own public key is malformed");
      return;
    }
    check = VerifySignedList(sigText, *key, listText, version, now);
  }
  if (!check.ok()) {
    Refuse(check.reason);
    return;
  }
  // Left empty without a root. The lambda refers to the local chain, so it must not be kept beyond
  // this call.
  TKeyTrusted keyTrusted;
  if (chain) {
    keyTrusted = [&chain](const std::string& keyText) {
      return chain->TrustsReleaseKey(keyText);
    };
  }
  if (std::string rollback = RollbackRefusal(version, gameFolder, keyTrusted);
      !rollback.empty()) {
    Refuse(std::move(rollback));
    return;
  }
  // Set only after signature and rollback check have both passed, so a refused manifest still
  // reports version 0 and empty signer and roots.
  signedVersion_ = version;
  if (chain) {
    signerKey_ = PublicKeyText(parsed.file->key);
    takenRoots_ = chain->TakenText();
  }
  // Keeps the entries that list and signature both name. If the list has a and b but the signature
  // covers only a, b is erased and Find later reports it as unlisted. Setting sha256 on a also
  // switches its content check from MD5 to SHA-256.
  for (auto it = listings_.begin(); it != listings_.end();) {
    const auto digest = check.files.find(it->first);
    if (digest == check.files.end()) {
      it = listings_.erase(it);
    } else {
      it->second.sha256 = digest->second;
      ++it;
    }
  }
}

// The reason must not be empty, since Find and the callers of refusal() take an empty one as
// permission.
void TStagedManifest::Refuse(std::string why) {
  refusal_ = std::move(why);
  listings_.clear();
}

// Joins folder and name as the list does: "data" and "a.txt" look up "data\a.txt", and an empty
// folder looks up the name alone. The pointer returned goes into this manifest and is valid as
// long as it lives; *why is written only when the result is null.
const TStagedListing* TStagedManifest::Find(const std::string& listFolder,
                                            const std::string& name,
                                            std::string* why) const {
  if (!refusal_.empty()) {
    *why = refusal_;
    return nullptr;
  }
  // The shared placeholder has size 0, which does no harm because CheckFor makes no check in this
  // state.
  if (unchecked_) return &everything_;
  const auto it =
      listings_.find(listFolder.empty() ? name : listFolder + "\\" + name);
  // A name holding a separator is no name the updater stages a list entry
  // under.
  if (it == listings_.end() || name.find_first_of("\\/") != std::string::npos) {
    *why = signed_ ? "it is not in the signed file list"
                   : "it is not in the staged file list";
    return nullptr;
  }
  return &it->second;
}

std::unique_ptr<TListedContentCheck> TStagedManifest::CheckFor(
    const TStagedListing& listing) const {
  if (unchecked_) return nullptr;
  return std::make_unique<TListedContentCheck>(listing);
}

}  // namespace vellumtide
