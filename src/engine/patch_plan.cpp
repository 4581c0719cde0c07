/*
 * Gets a version's patch list and, when Signed(), its signature, and answers which patch fits a
 * local copy. StartRequests clears the previous list and sends the requests, Received is polled
 * until both have ended, and Accept then checks the texts and fills patches_ and byName_. After
 * that HasSource and Find look up entries by name. A list that is absent or turned down leaves
 * both tables empty, so no patch is found and the update itself is not failed from here.
 */
#include "engine/patch_plan.h"

#include <utility>

#include "engine/signed_update.h"
#include "format/update_format.h"
#include "lib/log.h"
#include "trust/ed25519.h"
#include "trust/signed_list_check.h"

namespace vellumtide {

namespace {

// The list's digits are upper-case, the patch list's lower-case.
bool SameDigits(const std::string& lower, const std::string& upper) {
  if (lower.size() != upper.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    // Only the first argument is folded to upper case: "9f" matches "9F", but a lower-case digit
    // in the second never matches.
    const char c = lower[i];
    if ((c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c) !=
        upper[i]) {
      return false;
    }
  }
  return true;
}

void NotUsed(const std::string& why) {
  ForceLogMessage(std::string("Patches not used: ") + why);
}

}  // namespace

PatchPlan::PatchPlan(std::string key, const RootWalk& roots,
                     RequestPort& requests)
    : key_(std::move(key)), roots_(roots), requests_(requests) {}

void PatchPlan::StartRequests(const std::string& baseURL,
                              const TUpdateLimits& limits) {
  listText_.clear();
  signatureText_.clear();
  listTooLarge_ = false;
  patches_.clear();
  byName_.clear();
  listRequest_ =
      StartGet(requests_, baseURL + kPatchListName, limits.PatchList());
  // Without a signature request its handle is not pending, and Poll counts it as finished.
  if (Signed()) {
    signatureRequest_ = StartGet(requests_, baseURL + kPatchSignatureName,
                                 limits.SignatureFile());
  }
}

bool PatchPlan::Poll(RequestHandle& request, std::string& body,
                     bool& tooLarge) {
  // True means there is nothing left to wait for, not that a body came. A request that ends in
  // failure leaves body as it was, empty since StartRequests.
  if (!request.pending()) return true;
  std::string received;
  bool over = false;
  const TRequestStatus status = request.Poll(received, &over);
  if (!IsFinal(status)) return false;
  tooLarge = over;
  if (status == TRequestStatus::kDone) body = std::move(received);
  return true;
}

bool PatchPlan::Received() {
  bool ignored = false;
  // Polled into a variable first, so that && cannot skip either request while the other is still
  // running.
  const bool list = Poll(listRequest_, listText_, listTooLarge_);
  return Poll(signatureRequest_, signatureText_, ignored) && list;
}

void PatchPlan::AbandonRequests() {
  listRequest_.Reset();
  signatureRequest_.Reset();
}

void PatchPlan::Accept(std::int32_t version) {
  // Both texts are moved out at once, so they are used up whichever way this method returns.
  const std::string text = std::exchange(listText_, {});
  const std::string signature = std::exchange(signatureText_, {});
  if (std::exchange(listTooLarge_, false)) {
    NotUsed(std::string("the patch list ") + kPatchListName + " is too large");
    return;
  }
  // No list received is an ordinary case and gets no log line.
  if (text.empty()) return;
  PatchListParse parsed = ParsePatchList(text);
  if (!parsed.list) {
    NotUsed("the patch list is malformed: " + parsed.error);
    return;
  }
  // A list for another version is turned down even if its signature would verify.
  if (parsed.list->version != version) {
    NotUsed("the patch list is for version " +
            std::to_string(parsed.list->version));
    return;
  }
  if (Signed()) {
    if (!roots_.Rooted() && !ParsePublicKeyText(key_)) {
      return;  // the list's own check says so
    }
    const std::string refused =
        std::string("its signature ") + kPatchSignatureName + " is refused: ";
    if (signature.empty()) {
      NotUsed(refused + "it is missing");
      return;
    }
    const SignedListCheck check = VerifyReleaseSignature(
        signature, key_, roots_, text, version, SignatureKind::kPatchList);
    if (check.verdict == SignedListVerdict::kListDiffers) {
      NotUsed(refused + "the patch list differs from the signed one");
      return;
    }
    if (!check.ok()) {
      NotUsed(refused + check.reason);
      return;
    }
  }
  // Reached only after the checks above. The numbers put in byName_ are positions in patches_ and
  // are handed out by Find, so the order must not change afterwards. Nothing is cleared here:
  // StartRequests has to come before each Accept.
  patches_ = std::move(parsed.list->patches);
  for (std::size_t i = 0; i < patches_.size(); ++i) {
    byName_.emplace(patches_[i].name, static_cast<std::int32_t>(i));
  }
  LogMessage("Patch list: " + std::to_string(patches_.size()) + " patches");
}

bool PatchPlan::HasSource(const std::string& name, std::int64_t size) const {
  // Compares names and sizes only, which lets a caller skip hashing a file that no patch could
  // take.
  const auto [first, last] = byName_.equal_range(name);
  for (auto it = first; it != last; ++it) {
    if (patches_[static_cast<std::size_t>(it->second)].sourceSize == size) {
      return true;
    }
  }
  return false;
}

std::int32_t PatchPlan::Find(const std::string& name, std::int64_t size,
                             const std::string& listHash) const {
  const auto [first, last] = byName_.equal_range(name);
  for (auto it = first; it != last; ++it) {
    const PatchEntry& p = patches_[static_cast<std::size_t>(it->second)];
    // The list hash is only the start of an MD5 digest, so the listed MD5 is cut to the same
    // length first. A match here is provisional: the patch strategy compares the source's SHA-256
    // before it applies anything. The first fitting entry wins.
    if (p.sourceSize == size &&
        SameDigits(p.sourceMd5.substr(0, kListHashLength), listHash)) {
      return it->second;
    }
  }
  return -1;
}

}  // namespace vellumtide
