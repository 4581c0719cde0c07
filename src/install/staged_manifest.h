// What the installer may take from a staging folder: the entries of the
// list the updater left there (kStagedListName) and, when the installer was
// built with a key or a root of trust, only once that list's signature
// (kStagedSignatureName) holds for it (under a root: with a release key of
// the newest root of the chain walked again from the built-in root through
// the roots kept beside the game and those staged, kRootChainName), is not for
// a version below the installed one, and names the SHA-256 of each file. A
// staged file is installed only when the list names it and what is written has
// the listed size and digest (with a key the signed SHA-256, without one the
// list's MD5 digits); a deletion marker only when the list names the marker
// itself, as pack publishes it. Without a key this guards against accidents
// only: whoever stages the files can stage a list to match. Single-threaded
// use, as install mode.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "install/install_files.h"
#include "trust/root_chain.h"
#include "trust/sha256.h"

namespace vellumtide {

// What the list says of one file.
struct TStagedListing {
  std::int32_t size = 0;
  std::string hash;                    // the list's MD5 digits
  std::optional<Sha256Digest> sha256;  // the signed digest, with a key
};

// Checks a copy against its listing: no byte beyond the listed size, and
// the digest once it is whole.
class TListedContentCheck : public TCopyCheck {
 public:
  explicit TListedContentCheck(const TStagedListing& listing);
  ~TListedContentCheck() override;
  bool Add(const char* data, std::size_t size) override;
  bool Accepts() override;
  // Why the copy was refused for what it holds, as a phrase; empty when it
  // was not (also when it failed for want of reading or writing).
  const std::string& refusal() const { return refusal_; }

 private:
  struct Digests;
  const TStagedListing& listing_;
  std::unique_ptr<Digests> digests_;
  std::int64_t seen_ = 0;
  std::string refusal_;
};

class TStagedManifest {
 public:
  // Reads the list, and with a key (updateKey: 64 hex digits, or empty) or
  // a root (updateRoot: the first root's text, or empty) its signature, from
  // folder, the staging folder's root, already opened and checked, for an
  // install into gameFolder at now (seconds since 1970 UTC).
  TStagedManifest(TStagedFolder& folder, const std::string& updateKey,
                  const std::string& updateRoot, const std::string& gameFolder,
                  std::time_t now);

  // Why nothing of the folder may be installed, as a phrase for "update
  // refused: ..."; empty when its files may be, each after its own check.
  const std::string& refusal() const { return refusal_; }
  // The version the signature is for; 0 without a key or root.
  std::int32_t signedVersion() const { return signedVersion_; }
  // Under a root: the release key that signed the version (64 hex digits),
  // and the roots taken after the built-in one, to keep beside the game;
  // both "" otherwise.
  const std::string& signerKey() const { return signerKey_; }
  const std::string& takenRoots() const { return takenRoots_; }

  // The listing of the staged entry name in the folder listFolder (a list
  // name, "" for the root); nullptr when it may not be used, with why in
  // *why. Everything is listed when there is neither a key nor a list: what
  // updaters before the staged list left is installed as it always was.
  const TStagedListing* Find(const std::string& listFolder,
                             const std::string& name, std::string* why) const;
  // A check for the copy of a file Find gave listing for; nullptr when
  // nothing is checked.
  std::unique_ptr<TListedContentCheck> CheckFor(
      const TStagedListing& listing) const;

 private:
  void ReadList(const std::string& text);
  void CheckSignature(TStagedFolder& folder, const std::string& listText,
                      const std::string& sigText, const std::string& updateKey,
                      const std::string& updateRoot,
                      const std::string& gameFolder, std::time_t now);
  // The chain from updateRoot through the kept and the staged roots; null,
  // refused, when it does not hold.
  std::unique_ptr<RootChain> WalkRoots(TStagedFolder& folder,
                                       const std::string& updateRoot,
                                       const std::string& gameFolder);
  void Refuse(std::string why);

  std::string refusal_;
  bool signed_ = false;
  bool unchecked_ = false;
  std::int32_t signedVersion_ = 0;
  std::string signerKey_;
  std::string takenRoots_;
  // By list name ("\" between folders).
  std::map<std::string, TStagedListing> listings_;
  TStagedListing everything_;  // what Find gives when unchecked
};

}  // namespace vellumtide
