/*
 * Follows a chain of root files from a first one, taking each step only when both the current root
 * and the new one vouch for it, and checks signed lists against the release keys of the root
 * reached. Offer takes one step, and OfferChain feeds it the pieces that SplitRootChain cuts.
 * VerifySignedListUnderRoot reads the state this leaves, so its answer depends on how far the
 * chain has been walked.
 */
#include "trust/root_chain.h"

#include <algorithm>

#include "trust/signature_file.h"
#include "trust/trust_error.h"

namespace vellumtide {

RootChain::RootChain(std::string_view firstRootText) {
  const RootFileParse parsed = ParseRootFile(firstRootText);
  if (!parsed.file) {
    throw ETrustError("the first root is malformed: " + parsed.error);
  }
  const RootStatements& s = parsed.file->statements;
  if (CountRootSignatures(*parsed.file, firstRootText, s.rootKeys) <
      s.threshold) {
    throw ETrustError(
        "the first root is not signed by a threshold of its own keys");
  }
  newest_ = s;
}

std::string RootChain::Offer(std::string_view nextText) {
  const std::int32_t expected = newest_.version + 1;
  const std::string name = "root " + std::to_string(expected);
  // Tested before parsing, so once the limit is reached no further text is read.
  if (steps_ == kMaxRootSteps) {
    return name + " is refused: more than " + std::to_string(kMaxRootSteps) +
           " roots in one walk";
  }
  const RootFileParse parsed = ParseRootFile(nextText);
  if (!parsed.file) return name + " is malformed: " + parsed.error;
  const RootFile& next = *parsed.file;
  const RootStatements& s = next.statements;
  // Exactly one step up: after root 4 only 5 will do, so neither an older root nor one that skips
  // 5 gets in.
  if (s.version != expected) {
    return name + " is refused: it states version " + std::to_string(s.version);
  }
  // The old keys hand over to the new ones. A key named in both roots counts towards both
  // thresholds, so one signature can serve twice.
  const std::size_t byOld =
      CountRootSignatures(next, nextText, newest_.rootKeys);
  if (byOld < newest_.threshold) {
    return name + " is refused: signed by " + std::to_string(byOld) + " of " +
           std::to_string(newest_.threshold) + " keys of root " +
           std::to_string(newest_.version) + " needed";
  }
  const std::size_t byNew = CountRootSignatures(next, nextText, s.rootKeys);
  if (byNew < s.threshold) {
    return name + " is refused: signed by " + std::to_string(byNew) + " of " +
           std::to_string(s.threshold) + " of its own keys needed";
  }
  // All refusals lie above; a new check placed after this line could leave the chain half moved.
  newest_ = s;
  ++steps_;
  taken_.append(nextText);
  return "";
}

std::string RootChain::OfferChain(std::string_view chainText) {
  for (const std::string_view text : SplitRootChain(chainText)) {
    const RootFileParse parsed = ParseRootFile(text);
    // With the newest at 5, a chain of 3, 4, 5, 6 skips three roots and offers 6. A text that does
    // not parse goes on to Offer, which words the reason.
    if (parsed.file && parsed.file->statements.version <= newest_.version) {
      continue;
    }
    if (std::string why = Offer(text); !why.empty()) return why;
  }
  return "";
}

bool RootChain::TrustsReleaseKey(std::string_view keyText) const {
  return std::any_of(newest_.releaseKeys.begin(), newest_.releaseKeys.end(),
                     [keyText](const Ed25519PublicKey& key) {
                       return PublicKeyText(key) == keyText;
                     });
}

std::vector<std::string_view> SplitRootChain(std::string_view chainText) {
  const std::string magicLine = std::string(kRootMagic) + "\n";
  std::vector<std::string_view> roots;
  std::size_t start = 0;
  while (start < chainText.size()) {
    // The leading newline ties the match to a line start and keeps the magic line at start itself
    // from being found again.
    std::size_t next = chainText.find("\n" + magicLine, start);
    // The + 1 leaves the newline with the root it ends, and makes each round move forward.
    next = next == std::string_view::npos ? chainText.size() : next + 1;
    roots.push_back(chainText.substr(start, next - start));
    start = next;
  }
  return roots;
}

std::string RootChain::ExpiryRefusal(std::int64_t now) const {
  if (now < newest_.expires) return "";
  return "root " + std::to_string(newest_.version) + " expired at " +
         FormatUtcTime(newest_.expires);
}

SignedListCheck VerifySignedListUnderRoot(std::string_view signatureText,
                                          const RootChain& chain,
                                          std::string_view listBytes,
                                          std::int32_t version,
                                          std::int64_t now,
                                          SignatureKind kind) {
  const SignatureFileParse parsed = ParseSignatureFile(signatureText);
  if (!parsed.file) {
    // The plain check says why, with any key.
    return VerifySignedList(signatureText, Ed25519PublicKey{}, listBytes,
                            version, now, kind);
  }
  // This key is only the file's own claim; it counts for nothing until it is found among the
  // newest root's release keys below.
  const Ed25519PublicKey& key = parsed.file->key;
  if (std::string expired = chain.ExpiryRefusal(now); !expired.empty()) {
    return {SignedListVerdict::kOtherKey, "no key is trusted: " + expired, {}};
  }
  const auto& trusted = chain.newest().releaseKeys;
  if (std::find(trusted.begin(), trusted.end(), key) == trusted.end()) {
    return {SignedListVerdict::kOtherKey,
            "the version is signed with a key root " +
                std::to_string(chain.newest().version) + " does not trust (" +
                PublicKeyText(key) + ")",
            {}};
  }
  return VerifySignedList(signatureText, key, listBytes, version, now, kind);
}

}  // namespace vellumtide
