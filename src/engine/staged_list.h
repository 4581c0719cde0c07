// The updater's side of what the installer checks staged files against:
// the version's list and signature file (and under a root of trust the roots
// taken), left in the staging folder beside the files once they are all
// there.
#pragma once

#include <string>

namespace vellumtide {

// Writes listBytes to stagingFolder/kStagedListName and signatureText (the
// signature file as received; empty without a key) to
// stagingFolder/kStagedSignatureName, or removes a signature file left
// there when there is none, and the same for rootsText (the roots the walk
// took after the built-in one) and stagingFolder/kRootChainName. Raises
// EInOutError when a file cannot be written.
void StageUpdateList(const std::string& stagingFolder,
                     const std::string& listBytes,
                     const std::string& signatureText,
                     const std::string& rootsText = "");

}  // namespace vellumtide
