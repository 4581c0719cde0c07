// Walking a chain of roots (root_file.h) from the one built into the
// updater to the newest the host serves, and what the newest one trusts.
// Values in, verdicts out: fetching "root/N" is the caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trust/root_file.h"
#include "trust/signed_list_check.h"

namespace vellumtide {

// At most this many roots are taken after the built-in one in one walk: a
// host that serves an endless chain fails the walk rather than hold it.
inline constexpr std::size_t kMaxRootSteps = 64;

class RootChain {
 public:
  // Starts from the built-in root: its text must parse and be signed by a
  // threshold of its own root keys. Raises ETrustError otherwise (a build
  // with a broken root must not pass for a working one).
  explicit RootChain(std::string_view firstRootText);

  // Takes root version newest().version + 1 when nextText holds: it parses,
  // states that version, and a threshold of the newest root's keys and a
  // threshold of its own signed it. "" when taken; otherwise why not, and
  // the chain stays as it was. Refuses any root once kMaxRootSteps were
  // taken. Never raises for bad input.
  std::string Offer(std::string_view nextText);

  // Offers, in order, the roots of chainText (TakenText's form) that are
  // newer than newest(): older ones are skipped, since a chain kept from an
  // earlier walk may start below a newer built-in root. "" when every newer
  // one was taken; otherwise why the first was not, and the rest are left.
  std::string OfferChain(std::string_view chainText);

  const RootStatements& newest() const { return newest_; }
  // Whether the newest root names keyText (a public key's 64 hex digits) as
  // a release key.
  bool TrustsReleaseKey(std::string_view keyText) const;
  std::size_t steps() const { return steps_; }
  // The texts of the roots taken after the first, oldest first, one after
  // the other: what a later walk gives OfferChain to start from here.
  const std::string& TakenText() const { return taken_; }

  // "" when the newest root has not expired at now (seconds since 1970 UTC;
  // expired from the stated second on); otherwise why.
  std::string ExpiryRefusal(std::int64_t now) const;

 private:
  RootStatements newest_;
  std::size_t steps_ = 0;
  std::string taken_;
};

// The roots of a chain text, split where each root's first line begins
// (no other line of a root can be that line). Never raises.
std::vector<std::string_view> SplitRootChain(std::string_view chainText);

// Checks signatureText as VerifySignedList does, against the release key it
// names when the newest root of chain names that key as a release key, and
// refuses it (kOtherKey) otherwise, as it does once that root has expired.
SignedListCheck VerifySignedListUnderRoot(
    std::string_view signatureText, const RootChain& chain,
    std::string_view listBytes, std::int32_t version, std::int64_t now,
    SignatureKind kind = SignatureKind::kFileList);

}  // namespace vellumtide
