// Walking a chain of roots (root_file.h) from the one built into the
// updater to the newest the host serves, and what the newest one trusts.
// Values in, verdicts out: fetching "root/N" is the caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

  const RootStatements& newest() const { return newest_; }
  std::size_t steps() const { return steps_; }

  // "" when the newest root has not expired at now (seconds since 1970 UTC;
  // expired from the stated second on); otherwise why.
  std::string ExpiryRefusal(std::int64_t now) const;

 private:
  RootStatements newest_;
  std::size_t steps_ = 0;
};

// Checks signatureText as VerifySignedList does, against the release key it
// names when the newest root of chain names that key as a release key, and
// refuses it (kOtherKey) otherwise, as it does once that root has expired.
SignedListCheck VerifySignedListUnderRoot(
    std::string_view signatureText, const RootChain& chain,
    std::string_view listBytes, std::int32_t version, std::int64_t now,
    SignatureKind kind = SignatureKind::kFileList);

}  // namespace vellumtide
